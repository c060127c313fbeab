#pragma once
// Public keys as cards and the contacts file carry them: unpadded base64url of
// the 32-byte Ed25519 key, and the short fingerprint people compare by eye.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::secure_chat::crypto {

inline constexpr size_t kPublicKeyBytes = 32;
using PublicKey = std::array<unsigned char, kPublicKeyBytes>;

// Makes libsodium ready; every entry point of this library calls it. False
// only when the library cannot start (no usable random source).
bool sodium_ready();

std::string base64url_encode(std::string_view bytes);
// Nothing unless the whole text is canonical unpadded base64url.
std::optional<std::string> base64url_decode(std::string_view text);

enum class KeyError { NotBase64url, WrongLength, NotEd25519 };
// "not unpadded base64url", "not 32 bytes", "not an Ed25519 public key".
std::string key_error_text(KeyError error);

std::string encode_key(const PublicKey& key);
// A key that decodes to 32 bytes and is a point a signature can be checked
// against (and that has an X25519 form for sealing).
std::variant<PublicKey, KeyError> read_public_key(std::string_view text);
std::optional<PublicKey> decode_key(std::string_view text);

// First 10 bytes of the key's BLAKE2b hash in lower-case hex, groups of four
// digits: "3fa0 91c2 7d4e 0b8a 55e1".
std::string fingerprint(const PublicKey& key);

}  // namespace korvane::secure_chat::crypto
