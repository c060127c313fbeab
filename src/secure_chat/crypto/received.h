#pragma once
// What a message line is worth: the body to send to a contact, and the trust
// state of a received one, decided from the contact's stored key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secure_chat/contacts/outcome.h"
#include "secure_chat/crypto/envelope.h"
#include "secure_chat/crypto/replay_guard.h"

namespace korvane::secure_chat::crypto {

// Sealed for a contact with a key; the text itself, as before, for a contact
// without one (peers that do not know keys read it unchanged).
Outcome<std::string> outgoing_body(const Identity& self, const std::optional<PublicKey>& contact_key,
                                   const MessageFields& fields, int64_t at_ms);

enum class LineTrust {
  Verified,      // sealed and opened with the stored key of the contact it claims
  NotEncrypted,  // plain, from a sender whose contact has no key
  Unverified,    // claims a keyed contact but is plain or does not open; or sealed with no key to open it
};
// The words a thread shows (and a screen reader reads) for each state.
std::string trust_words(LineTrust trust);

// The line shown for a sealed message from a sender whose key we don't hold.
inline constexpr char kSealedWithoutKeyNotice[] =
    "A sealed message arrived that can't be read or verified until you add this person's card with its key";

struct ReceivedLine {
  LineTrust trust = LineTrust::NotEncrypted;
  std::string text;                  // what to show; marked by `trust`, never as if verified
  std::optional<OpenError> problem;  // why it is unverified
  std::string message_id;            // verified lines only
  int64_t at = 0;                    // the sender's time when verified, else the outer time
  bool duplicate = false;            // already shown: drop it
  // Sealed, but no key is stored for its sender: `text` is the window's
  // notice, not the sender's words.
  bool sealed_without_key = false;
};

struct IncomingFields {
  PeerId sender_id;
  NetworkId network_id;
  std::string_view body;
  int64_t at = 0;
};

// `sender_key` is the stored key of the contact the message claims to come
// from (nothing when that contact has none or is unknown).
ReceivedLine classify_received(const Identity& self, const PeerId& self_id, const std::optional<PublicKey>& sender_key,
                               const IncomingFields& incoming, ReplayGuard& seen);

}  // namespace korvane::secure_chat::crypto
