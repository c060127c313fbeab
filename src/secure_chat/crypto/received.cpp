/*
 * Decides how a message leaves and how far a received one is believed, both from the contact's
 * stored key. Outgoing text is sealed when there is a key and goes out plain when there is none.
 * An incoming body passes through open_message if the sender has a key, and only one that opens
 * reaches the replay guard.
 */
#include "secure_chat/crypto/received.h"

namespace korvane::secure_chat::crypto {

Outcome<std::string> outgoing_body(const Identity& self, const std::optional<PublicKey>& contact_key,
                                   const MessageFields& fields, int64_t at_ms) {
  if (!contact_key) return Outcome<std::string>::success(fields.text);
  auto sealed = seal_message(self, *contact_key, fields, at_ms);
  // A failed seal is passed on as a failure; the text does not fall back to plain for a contact
  // with a key.
  if (!sealed) return Outcome<std::string>::failure(sealed.error());
  return Outcome<std::string>::success(std::move(sealed.value().body));
}

std::string trust_words(LineTrust trust) {
  switch (trust) {
    case LineTrust::Verified:
      return "verified";
    case LineTrust::NotEncrypted:
      return "not encrypted";
    case LineTrust::Unverified:
      return "unverified";
  }
  return "unverified";
}

ReceivedLine classify_received(const Identity& self, const PeerId& self_id, const std::optional<PublicKey>& sender_key,
                               const IncomingFields& incoming, ReplayGuard& seen) {
  ReceivedLine line;
  line.at = incoming.at;
  const bool sealed = is_sealed_body(incoming.body);
  if (!sender_key) {
    if (!sealed) {
      line.trust = LineTrust::NotEncrypted;
      line.text = std::string(incoming.body);
      return line;
    }
    // Without the sender's key the envelope cannot be opened at all.
    line.trust = LineTrust::Unverified;
    line.problem = OpenError::DoesNotOpen;
    line.sealed_without_key = true;
    line.text = kSealedWithoutKeyNotice;
    return line;
  }
  auto opened = open_message(self, *sender_key, incoming.body,
                             OuterFields{incoming.sender_id, incoming.network_id, self_id});
  // These lines keep the outer time and an empty message ID, and they skip the guard, so a forgery
  // cannot use up an ID or push out remembered ones.
  if (auto* error = std::get_if<OpenError>(&opened)) {
    line.trust = LineTrust::Unverified;
    line.problem = *error;
    // A plain forgery's text is shown, marked; envelope bytes mean nothing to a reader.
    line.text = *error == OpenError::NotSealed ? std::string(incoming.body) : "(" + open_error_text(*error) + ")";
    return line;
  }
  OpenedMessage& message = std::get<OpenedMessage>(opened);
  line.trust = LineTrust::Verified;
  line.text = std::move(message.text);
  line.message_id = std::move(message.message_id);
  line.at = message.at;
  // The ID was moved into `line` above, so it is read from there. The call also records it:
  // classifying the same body again gives a duplicate, still marked Verified, which the caller has
  // to drop. The time passed is the signed one, since the guard compares it with what it has
  // forgotten.
  line.duplicate = !seen.first_sighting(message.sender_id, line.message_id, message.at);
  return line;
}

}  // namespace korvane::secure_chat::crypto
