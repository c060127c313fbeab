// Sign-then-box. crypto_box alone authenticates a message only between the two
// X25519 keys: either side could have made it (no proof towards third
// parties), and whoever steals the recipient's secret can forge messages from
// anyone to that recipient (key-compromise impersonation). The Ed25519
// signature inside binds the text and the IDs to the sender's long-term
// identity; the box hides them and the signature from everyone else.
#include "secure_chat/crypto/envelope.h"

#include <sodium.h>

#include "util/text.h"
#include "util/json.h"

namespace korvane::secure_chat::crypto {

namespace {

// Signed together with the inner bytes, so this signature cannot be replayed
// as one made for some other purpose with the same key.
constexpr std::string_view kSignContext = "korvane-chat-message-v1\n";
constexpr size_t kMessageIdBytes = 16;

// Sealing and opening both build the signed bytes here, so they agree. The context does not travel
// in the envelope; the receiver adds it again, and changing the constant makes earlier signatures
// fail.
std::string signed_bytes(std::string_view inner) {
  std::string out(kSignContext);
  out += inner;
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string random_message_id() {
  unsigned char raw[kMessageIdBytes];
  randombytes_buf(raw, sizeof raw);
  char hex[2 * kMessageIdBytes + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// An inner document whose fields all have their types.
std::optional<OpenedMessage> read_inner(std::string_view inner) {
  const auto doc = parse_json(inner);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Gives a pointer into `doc`, or null when the key is missing or holds no string.
  const auto text = [&](const char* key) -> const std::string* {
    const auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // The order matters: the return below fills OpenedMessage by position, and fields[4] must stay
  // the message ID.
  const std::string* fields[] = {text("text"), text("senderId"), text("targetId"), text("networkId"),
                                 text("messageId")};
  for (const std::string* f : fields) {
    if (f == nullptr) return std::nullopt;
  }
  const auto at = int_member(*doc, "at");
  // An empty ID is refused because the replay guard would take a sender's second such message for
  // a repeat of the first.
  if (!at || fields[4]->empty()) return std::nullopt;
  return OpenedMessage{*fields[0], *fields[1], *fields[2], *fields[3], *fields[4], *at};
}

}  // namespace

// substr clamps its length, so an empty body or one shorter than the prefix just compares unequal.
bool is_sealed_body(std::string_view body) { return body.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

Outcome<SealedMessage> seal_message(const Identity& sender, const PublicKey& recipient, const MessageFields& fields,
                                    int64_t at_ms) {
  using R = Outcome<SealedMessage>;
  SealedMessage sealed;
  sealed.message_id = random_message_id();
  sealed.at = at_ms;
  const Json doc{{"text", fields.text},
                 {"senderId", fields.sender_id.str()},
                 {"targetId", fields.target_id.str()},
                 {"networkId", fields.network_id.str()},
                 {"messageId", sealed.message_id},
                 {"at", at_ms}};
  // `replace` puts U+FFFD in place of invalid UTF-8, where the default handler would throw. The
  // receiver verifies these bytes as they arrive, so nothing depends on serialising the JSON the
  // same way twice.
  const std::string inner = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Base64 grows by 4/3; refuse before doing the work.
  const size_t plain_size = crypto_sign_BYTES + inner.size();
  const size_t sealed_size = crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain_size;
  // (n * 4 + 2) / 3 is the unpadded base64 length, rounded up. An inner text of 100 bytes gives n
  // = 24 + 16 + 64 + 100 = 204, so 272 characters, 277 with the prefix.
  if (kSealedPrefix.size() + (sealed_size * 4 + 2) / 3 > kMaxEnvelopeBytes)
    return R::failure("Message too long to seal");

  unsigned char recipient_box[crypto_box_PUBLICKEYBYTES];
  if (crypto_sign_ed25519_pk_to_curve25519(recipient_box, recipient.data()) != 0) {
    return R::failure("The contact's key is not usable");
  }
  std::string plain(crypto_sign_BYTES, '\0');
  const std::string to_sign = signed_bytes(inner);
  // The signature fills the first 64 bytes and the inner text follows, which is the split
  // open_message makes.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(plain.data()), nullptr, bytes(to_sign), to_sign.size(),
                       sender.sign_secret());
  plain += inner;

  // The nonce leads in clear because the recipient needs it to open the box, and it must be fresh
  // for each message between the same two keys. crypto_box_easy then writes 16 bytes more than
  // `plain`, which fills the rest exactly.
  std::string out(sealed_size, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  if (crypto_box_easy(nonce + crypto_box_NONCEBYTES, bytes(plain), plain.size(), nonce, recipient_box,
                      sender.box_secret()) != 0) {
    return R::failure("The contact's key is not usable");
  }
  sodium_memzero(plain.data(), plain.size());
  sealed.body = std::string(kSealedPrefix) + base64url_encode(out);
  return R::success(std::move(sealed));
}

std::string open_error_text(OpenError error) {
  switch (error) {
    case OpenError::NotSealed:
      return "not encrypted";
    case OpenError::TooLarge:
      return "sealed message too large";
    case OpenError::BadBase64:
      return "sealed message is garbled";
    case OpenError::DoesNotOpen:
      return "sealed message does not open with the contact's key";
    case OpenError::BadSignature:
      return "signature does not match the contact's key";
    case OpenError::BadContent:
      return "sealed message lacks its fields";
    case OpenError::IdsDiffer:
      return "sender or network inside differs from the outside";
    case OpenError::WrongTarget:
      return "sealed for another peer";
  }
  return "unusable sealed message";
}

// Checks run from cheap to costly, and the JSON is parsed only after the signature holds, so the
// parser sees nothing the sender did not sign.
std::variant<OpenedMessage, OpenError> open_message(const Identity& recipient, const PublicKey& sender,
                                                    std::string_view body, const OuterFields& outer) {
  if (!is_sealed_body(body)) return OpenError::NotSealed;
  if (body.size() > kMaxEnvelopeBytes) return OpenError::TooLarge;
  const auto raw = base64url_decode(body.substr(kSealedPrefix.size()));
  if (!raw) return OpenError::BadBase64;
  // The minimum is 24 + 16 + 64 = 104 bytes. A shorter input would make the size subtractions
  // below wrap around, or leave `plain` too short to hold a signature.
  if (raw->size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES + crypto_sign_BYTES) return OpenError::DoesNotOpen;

  unsigned char sender_box[crypto_box_PUBLICKEYBYTES];
  if (crypto_sign_ed25519_pk_to_curve25519(sender_box, sender.data()) != 0) return OpenError::DoesNotOpen;
  const unsigned char* nonce = bytes(*raw);
  const unsigned char* cipher = nonce + crypto_box_NONCEBYTES;
  const size_t cipher_size = raw->size() - crypto_box_NONCEBYTES;
  std::string plain(cipher_size - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher, cipher_size, nonce, sender_box,
                           recipient.box_secret()) != 0) {
    return OpenError::DoesNotOpen;
  }
  const std::string_view inner = std::string_view(plain).substr(crypto_sign_BYTES);
  const std::string to_verify = signed_bytes(inner);
  // The box key is the same in both directions, so a body this recipient once sealed for the
  // sender would open here too if it were sent back. Checking with the sender's key turns it down.
  if (crypto_sign_verify_detached(bytes(plain), bytes(to_verify), to_verify.size(), sender.data()) != 0) {
    return OpenError::BadSignature;
  }
  auto opened = read_inner(inner);
  if (!opened) return OpenError::BadContent;
  // The signature proves who wrote the inner IDs, not that the outer ones match, so a genuine
  // envelope moved to another sender name or network stops here.
  if (opened->sender_id != outer.sender_id || opened->network_id != outer.network_id) return OpenError::IdsDiffer;
  if (opened->target_id != outer.self_id) return OpenError::WrongTarget;
  return std::move(*opened);
}

}  // namespace korvane::secure_chat::crypto
