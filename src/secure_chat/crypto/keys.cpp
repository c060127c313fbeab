/*
 * Converts public keys between bytes and text and makes their fingerprints. The two base64url
 * functions also serve the envelope and the key file, so their strictness applies there too.
 * read_public_key is the checked way in for a key from outside, and decode_key is the same check
 * without the reason for a refusal.
 */
#include "secure_chat/crypto/keys.h"

#include <sodium.h>

namespace korvane::secure_chat::crypto {

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads calling. It returns 1 when the
  // library was already started, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string base64url_encode(std::string_view bytes) {
  sodium_ready();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length counts a terminating NUL: 32 bytes need 44, cut to 43 below, and an empty input
  // needs 1, cut to none.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  sodium_ready();
  std::string out(text.size() * 3 / 4 + 1, '\0');
  size_t length = 0;
  // With an end pointer given, libsodium stops at the first foreign character and still reports
  // success. "abcd!" would pass as three bytes if `end` were not compared with the end of the
  // text.
  const char* end = nullptr;
  // libsodium refuses stray trailing bits, so each byte string has one text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string key_error_text(KeyError error) {
  switch (error) {
    case KeyError::NotBase64url:
      return "not unpadded base64url";
    case KeyError::WrongLength:
      return "not 32 bytes";
    case KeyError::NotEd25519:
      return "not an Ed25519 public key";
  }
  return "unusable";
}

std::string encode_key(const PublicKey& key) {
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// A right key has 43 characters. With 42 or 44 the text can decode, but to 31 or 33 bytes, which
// gives WrongLength.
std::variant<PublicKey, KeyError> read_public_key(std::string_view text) {
  // Longer texts cannot be 32 bytes; refuse them before decoding.
  if (text.size() > 64) return KeyError::WrongLength;
  const auto bytes = base64url_decode(text);
  if (!bytes) return KeyError::NotBase64url;
  if (bytes->size() != kPublicKeyBytes) return KeyError::WrongLength;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Small-order and off-curve points have no usable X25519 form; a card
  // carrying one could make every sealed message readable to anyone.
  unsigned char x25519[crypto_box_PUBLICKEYBYTES];
  if (crypto_sign_ed25519_pk_to_curve25519(x25519, key.data()) != 0) return KeyError::NotEd25519;
  return key;
}

std::optional<PublicKey> decode_key(std::string_view text) {
  auto read = read_public_key(text);
  if (auto* key = std::get_if<PublicKey>(&read)) return *key;
  return std::nullopt;
}

std::string fingerprint(const PublicKey& key) {
  sodium_ready();
  constexpr size_t kBytes = 10;
  unsigned char hash[kBytes];
  crypto_generichash(hash, sizeof hash, key.data(), key.size(), nullptr, 0);
  char hex[2 * kBytes + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  std::string out;
  // Twenty digits in steps of four make five groups, with a space before each but the first: 24
  // characters.
  for (size_t i = 0; i < 2 * kBytes; i += 4) {
    if (!out.empty()) out += ' ';
    out.append(hex + i, 4);
  }
  return out;
}

}  // namespace korvane::secure_chat::crypto
