#pragma once
// Sealed chat messages. The body of a message to a keyed contact is
// "kvs1:" + unpadded base64url(nonce || crypto_box(signature || inner)), where
// inner is the compact JSON of the text, both peer IDs, the network ID, a
// random message ID and the send time. Peers without keys keep plain bodies.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "secure_chat/contacts/outcome.h"
#include "secure_chat/crypto/identity.h"
#include "secure_chat/crypto/keys.h"
#include "util/ids.h"

namespace korvane::secure_chat::crypto {

inline constexpr std::string_view kSealedPrefix = "kvs1:";
// Envelopes longer than this are refused before any decoding.
inline constexpr size_t kMaxEnvelopeBytes = 200 * 1024;

struct MessageFields {
  std::string text;
  PeerId sender_id;
  PeerId target_id;
  NetworkId network_id;
};

struct SealedMessage {
  std::string body;        // the envelope text that travels as "body"
  std::string message_id;  // 32 lower-case hex digits
  int64_t at = 0;
};

// Fails only when the envelope would exceed
// kMaxEnvelopeBytes ("Message too long to seal").
Outcome<SealedMessage> seal_message(const Identity& sender, const PublicKey& recipient, const MessageFields& fields,
                                    int64_t at_ms);

// True when the body carries the sealed prefix (whatever follows it).
bool is_sealed_body(std::string_view body);

enum class OpenError {
  NotSealed,     // no "kvs1:" prefix
  TooLarge,      // longer than kMaxEnvelopeBytes
  BadBase64,     // not canonical unpadded base64url
  DoesNotOpen,   // not made by that sender for this recipient, or altered
  BadSignature,  // opened, but the sender's signature does not verify
  BadContent,    // signed, but the inner JSON lacks its fields
  IdsDiffer,     // inner sender or network differs from the outer ones
  WrongTarget,   // sealed for another peer ID
};
std::string open_error_text(OpenError error);

struct OpenedMessage {
  std::string text;
  PeerId sender_id;
  PeerId target_id;
  NetworkId network_id;
  std::string message_id;
  int64_t at = 0;
};

// What the message said on the outside, to hold the inside against.
struct OuterFields {
  PeerId sender_id;
  NetworkId network_id;
  PeerId self_id;  // this node's peer ID: the only right target
};

// Opens a body that claims to come from the holder of `sender`.
std::variant<OpenedMessage, OpenError> open_message(const Identity& recipient, const PublicKey& sender,
                                                    std::string_view body, const OuterFields& outer);

}  // namespace korvane::secure_chat::crypto
