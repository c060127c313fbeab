// Sealed messages: what opens, what is caught and how, and how received lines
// are classed.
#include <gtest/gtest.h>
#include <sodium.h>

#include "secure_chat/crypto/envelope.h"
#include "secure_chat/crypto/received.h"
#include "util/json.h"

namespace korvane::secure_chat::crypto {
namespace {

// The IDs are already in normalised lower case, so opened messages can be compared with them
// directly.
constexpr const char* kAlice = "a1b2c3d4e5";
constexpr const char* kBob = "b0b0b0b0b0";
constexpr const char* kNet = "3f5a9c2e71d04b68";

// A seed of one repeated letter gives the same key pair on every run, and different letters give
// different people.
Identity make(char c) { return *Identity::from_seed(std::string(kSeedBytes, c)); }

// Mallory's keys are as valid as the others. She stands for a sender whose key is not the one
// stored for the claimed contact.
struct Pair {
  Identity alice = make('A');
  Identity bob = make('B');
  Identity mallory = make('M');
};

std::string seal(const Identity& from, const Identity& to, MessageFields fields, int64_t at = 1700000000000) {
  // EXPECT is used because ASSERT returns without a value and so cannot be used in a function that
  // returns a string.
  auto sealed = seal_message(from, to.public_key(), fields, at);
  EXPECT_TRUE(sealed) << sealed.error();
  return sealed.value().body;
}

// The order here is text, sender, target, network, whereas OuterFields takes sender, network,
// target. All are strings, so a swap would compile.
MessageFields alice_to_bob(std::string text = "hello Bob") { return {std::move(text), kAlice, kBob, kNet}; }

// Opens as Bob, claiming Alice sent it on kNet.
std::variant<OpenedMessage, OpenError> open_at_bob(const Pair& p, const std::string& body,
                                                   const PublicKey* from = nullptr) {
  // Without an explicit key the box is opened with Alice's, which is what a receiver who has her
  // as a contact would do.
  return open_message(p.bob, from ? *from : p.alice.public_key(), body, OuterFields{kAlice, kNet, kBob});
}

// Re-seals hand-made inner bytes with a real box, as a sender with the keys could.
std::string seal_raw(const Identity& from, const Identity& to, const std::string& signed_part) {
  // Identities publish Ed25519 signing keys, but crypto_box works on Curve25519, so the
  // recipient's key must be converted first.
  unsigned char to_box[32];
  EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(to_box, to.public_key().data()), 0);
  // The layout is the nonce (24 bytes), the authentication tag (16) and then ciphertext as long as
  // the plaintext. A 100-byte signed part therefore gives 140 bytes before base64url.
  std::string out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + signed_part.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // The nonce need not be secret, so it travels in front of the box, but it must not repeat for
  // the same pair of keys.
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  // The box depends on the sender's secret key as well as the recipient's public key. That is why
  // opening it with another sender's public key fails, even for the right recipient.
  EXPECT_EQ(crypto_box_easy(nonce + crypto_box_NONCEBYTES, reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size(), nonce, to_box, from.box_secret()),
            0);
  return std::string(kSealedPrefix) + base64url_encode(out);
}

std::string signed_inner(const Identity& signer, const std::string& inner) {
  // The context line is signed but not sent; the reader has to put it back before checking. It
  // ties the signature to this use, so one made over the bare inner text would not verify.
  const std::string context = "korvane-chat-message-v1\n" + inner;
  std::string sig(crypto_sign_BYTES, '\0');
  // The length output may be null because a detached Ed25519 signature is always crypto_sign_BYTES
  // long, which is 64. The inner text therefore starts at offset 64.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(context.data()), context.size(), signer.sign_secret());
  return sig + inner;
}

TEST(ChatEnvelope, OpensToWhatWasSealedWithFreshIdsAndNonces) {
  Pair p;
  // The IDs go in as capitals and are expected in lower case after opening. The text holds quotes,
  // a newline and characters outside ASCII, which the inner JSON must carry unharmed.
  auto sealed = seal_message(
      p.alice, p.bob.public_key(),
      MessageFields{"h\u00e9llo \"Bob\"\n\u2014", "A1B2C3D4E5", "B0B0B0B0B0", "3F5A9C2E71D04B68"}, 1700000000123);
  ASSERT_TRUE(sealed);
  const SealedMessage& s = sealed.value();
  ASSERT_TRUE(s.body.starts_with("kvs1:"));
  // The base64url alphabet uses - and _ in place of + and /, and the padding is left off.
  EXPECT_EQ(s.body.find_first_of("+/= "), std::string::npos);
  EXPECT_EQ(s.body.find("llo"), std::string::npos);
  EXPECT_EQ(s.message_id.size(), 32u);

  const auto opened = open_at_bob(p, s.body);
  // The message after << is evaluated only when the assertion fails, so std::get on the error does
  // not throw for a message that opened.
  ASSERT_TRUE(std::holds_alternative<OpenedMessage>(opened)) << open_error_text(std::get<OpenError>(opened));
  const OpenedMessage& m = std::get<OpenedMessage>(opened);
  EXPECT_EQ(m.text, "h\u00e9llo \"Bob\"\n\u2014");
  EXPECT_EQ(m.sender_id, kAlice);
  EXPECT_EQ(m.target_id, kBob);
  EXPECT_EQ(m.network_id, kNet);
  EXPECT_EQ(m.message_id, s.message_id);
  EXPECT_EQ(m.at, 1700000000123);

  // Outer IDs in capitals still match; the same text sealed twice differs.
  EXPECT_TRUE(std::holds_alternative<OpenedMessage>(
      open_message(p.bob, p.alice.public_key(), s.body, OuterFields{"A1B2C3D4E5", "3F5A9C2E71D04B68", "B0B0B0B0B0"})));
  // Even with equal text, keys and time, the body and the message ID must differ, so equal
  // messages cannot be recognised from outside and a repeat is not taken for a replay.
  auto again = seal_message(p.alice, p.bob.public_key(), alice_to_bob(m.text), 1700000000123);
  EXPECT_NE(again.value().body, s.body);
  EXPECT_NE(again.value().message_id, s.message_id);
}

TEST(ChatEnvelope, EveryFaultIsCaughtWithItsKind) {
  Pair p;
  const std::string good = seal(p.alice, p.bob, alice_to_bob());
  std::string flipped = good;
  // The replacement depends on the character found, so the body is sure to change. Both A and B
  // belong to base64url, so the fault shows up in the box and not as bad base64.
  flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
  // All six fields are present and agree with the outer ones, so rows built on this text fail only
  // through how it is signed or boxed.
  const std::string inner_ok =
      R"({"at":1,"messageId":"00ff","networkId":"3f5a9c2e71d04b68","senderId":"a1b2c3d4e5","targetId":"b0b0b0b0b0","text":"x"})";

  struct Case {
    const char* what;
    std::string body;
    OuterFields outer;
    OpenError error;
  };
  const OuterFields normal{kAlice, kNet, kBob};
  // Each row shows which check answers first. The oversized body is valid base64, five characters
  // over the bound because of its prefix. "short" gives 5 bytes, fewer than the 40 of nonce and
  // tag. Offset 70 lies 6 bytes past the 64-byte signature and turns the 1 of "at":1 into a
  // bracket; that also breaks the JSON, yet the signature is reported, so it is checked before
  // parsing. In the last row the box opens for Bob but names another target, which has its own
  // kind.
  const Case cases[] = {
      {"plain text", "hello", normal, OpenError::NotSealed},
      {"prefix in other case", "KVS1:" + good.substr(5), normal, OpenError::NotSealed},
      {"over the size bound", "kvs1:" + std::string(kMaxEnvelopeBytes, 'A'), normal, OpenError::TooLarge},
      {"padding", good + "=", normal, OpenError::BadBase64},
      {"standard alphabet", "kvs1:ab+/", normal, OpenError::BadBase64},
      {"too short to hold a box", "kvs1:" + base64url_encode("short"), normal, OpenError::DoesNotOpen},
      {"bit flipped", flipped, normal, OpenError::DoesNotOpen},
      {"for another recipient", seal(p.alice, p.mallory, alice_to_bob()), normal, OpenError::DoesNotOpen},
      {"boxed by someone else", seal(p.mallory, p.bob, alice_to_bob()), normal, OpenError::DoesNotOpen},
      {"signed with another key", seal_raw(p.alice, p.bob, signed_inner(p.mallory, inner_ok)), normal,
       OpenError::BadSignature},
      {"signature over other bytes", seal_raw(p.alice, p.bob, signed_inner(p.alice, inner_ok).replace(70, 1, "[")),
       normal, OpenError::BadSignature},
      {"inner not JSON", seal_raw(p.alice, p.bob, signed_inner(p.alice, "hello")), normal, OpenError::BadContent},
      {"inner without text", seal_raw(p.alice, p.bob, signed_inner(p.alice, R"({"at":1,"messageId":"1"})")), normal,
       OpenError::BadContent},
      {"outer sender differs", good, OuterFields{"e60c4a7d21", kNet, kBob}, OpenError::IdsDiffer},
      {"outer network differs", good, OuterFields{kAlice, "c7d3a1f0e8b24a61", kBob}, OpenError::IdsDiffer},
      {"outer network missing", good, OuterFields{kAlice, "", kBob}, OpenError::IdsDiffer},
      {"sealed for another peer ID", seal(p.alice, p.bob, {"x", kAlice, "e60c4a7d21", kNet}), normal,
       OpenError::WrongTarget},
  };
  for (const Case& c : cases) {
    const auto opened = open_message(p.bob, p.alice.public_key(), c.body, c.outer);
    // std::get throws on the wrong alternative, so a message that opened against expectation must
    // end the test here, with the name of its row.
    ASSERT_TRUE(std::holds_alternative<OpenError>(opened)) << c.what;
    EXPECT_EQ(std::get<OpenError>(opened), c.error) << c.what << ": " << open_error_text(std::get<OpenError>(opened));
  }
  // The hand-made inner opens when it is signed right: the table's faults are the only ones.
  EXPECT_TRUE(
      std::holds_alternative<OpenedMessage>(open_at_bob(p, seal_raw(p.alice, p.bob, signed_inner(p.alice, inner_ok)))));
}

TEST(ChatEnvelope, ErrorTextsAreFixed) {
  // These words also reach the chat window: classify_received puts them in parentheses in place of
  // a message that does not open.
  const std::pair<OpenError, const char*> texts[] = {
      {OpenError::NotSealed, "not encrypted"},
      {OpenError::TooLarge, "sealed message too large"},
      {OpenError::BadBase64, "sealed message is garbled"},
      {OpenError::DoesNotOpen, "sealed message does not open with the contact's key"},
      {OpenError::BadSignature, "signature does not match the contact's key"},
      {OpenError::BadContent, "sealed message lacks its fields"},
      {OpenError::IdsDiffer, "sender or network inside differs from the outside"},
      {OpenError::WrongTarget, "sealed for another peer"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(open_error_text(error), text);
}

TEST(ChatEnvelope, SizeBoundHoldsOnBothSides) {
  Pair p;
  // The largest text that fits seals to at most the bound, and opens.
  const size_t overhead = seal(p.alice, p.bob, alice_to_bob("")).size();
  // Base64 makes 4 characters from 3 bytes, so the room left is scaled by 3/4 and 4 bytes are kept
  // back for rounding. With 4000 characters left this gives 2996 bytes, which add at most 3995.
  // The letter x needs no JSON escape, so each one costs one byte.
  const size_t fits = (kMaxEnvelopeBytes - overhead) * 3 / 4 - 4;
  const std::string body = seal(p.alice, p.bob, alice_to_bob(std::string(fits, 'x')));
  EXPECT_LE(body.size(), kMaxEnvelopeBytes);
  EXPECT_TRUE(std::holds_alternative<OpenedMessage>(open_at_bob(p, body)));
  // The text alone is as long as the whole envelope may be, so it cannot fit once fields,
  // signature and base64 are added. The sender gets an error and not a body that the receiver
  // would refuse as too large.
  auto too_long = seal_message(p.alice, p.bob.public_key(), alice_to_bob(std::string(kMaxEnvelopeBytes, 'x')), 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "Message too long to seal");
}

TEST(ChatReceived, LinesAreClassedByTheClaimedContactsKey) {
  Pair p;
  // One guard serves all rows. The last row repeats the sealed body of the first and must still
  // not count as a duplicate, as its message ID cannot be read without a key.
  ReplayGuard seen;
  const PublicKey alice_key = p.alice.public_key();
  const std::string sealed = seal(p.alice, p.bob, alice_to_bob("sealed hi"));
  // The fields inside name Alice, but the box was made with Mallory's key, so the claim fails
  // against the key stored for Alice.
  const std::string forged = seal(p.mallory, p.bob, alice_to_bob("I am Alice"));
  struct Case {
    const char* what;
    std::optional<PublicKey> key;
    std::string body;
    LineTrust trust;
    std::string text;
    std::optional<OpenError> problem;
  };
  // Plain text is judged by whether a key is stored. Without one it is merely not encrypted; with
  // one it is unverified, since that contact is expected to seal and anyone could have sent plain
  // text in their name. The text is shown in both cases, while a sealed body that does not open is
  // replaced by a notice.
  const Case cases[] = {
      {"sealed by the contact", alice_key, sealed, LineTrust::Verified, "sealed hi", std::nullopt},
      {"plain from a keyless contact", std::nullopt, "plain hi", LineTrust::NotEncrypted, "plain hi", std::nullopt},
      {"plain forgery of a keyed contact", alice_key, "plain hi", LineTrust::Unverified, "plain hi",
       OpenError::NotSealed},
      {"sealed by someone else", alice_key, forged, LineTrust::Unverified,
       "(sealed message does not open with the contact's key)", OpenError::DoesNotOpen},
      {"sealed, but no key stored", std::nullopt, sealed, LineTrust::Unverified, kSealedWithoutKeyNotice,
       OpenError::DoesNotOpen},
  };
  for (const Case& c : cases) {
    // The contact's key is looked up by the caller and passed in, so the outcome depends on whom
    // the line claims to come from.
    const ReceivedLine line = classify_received(p.bob, kBob, c.key, IncomingFields{kAlice, kNet, c.body, 42}, seen);
    EXPECT_EQ(line.trust, c.trust) << c.what;
    EXPECT_EQ(line.text, c.text) << c.what;
    EXPECT_EQ(line.problem, c.problem) << c.what;
    EXPECT_FALSE(line.duplicate) << c.what;
    // Only a sealed message nobody can open here is a notice rather than the sender's words.
    EXPECT_EQ(line.sealed_without_key, !c.key && is_sealed_body(c.body)) << c.what;
  }
  EXPECT_EQ(trust_words(LineTrust::Verified), "verified");
  EXPECT_EQ(trust_words(LineTrust::NotEncrypted), "not encrypted");
  EXPECT_EQ(trust_words(LineTrust::Unverified), "unverified");
}

TEST(ChatReceived, ReplayOrSecondPathIsShownOnce) {
  Pair p;
  ReplayGuard seen;
  const std::string body = seal(p.alice, p.bob, alice_to_bob("once"));
  const IncomingFields by_hub{kAlice, kNet, body, 1};
  const IncomingFields by_relay{"A1B2C3D4E5", kNet, body, 2};  // same message, other path and case
  const auto first = classify_received(p.bob, kBob, p.alice.public_key(), by_hub, seen);
  // The first copy must verify, because its message ID enters the guard by being opened; without
  // that the duplicate checks below would mean nothing.
  ASSERT_EQ(first.trust, LineTrust::Verified);
  EXPECT_FALSE(first.duplicate);
  // The sender's ID arrives in capitals and with another last value, yet it is the same message.
  // Duplicates are found by sender and sealed message ID, not by the outer fields as received.
  EXPECT_TRUE(classify_received(p.bob, kBob, p.alice.public_key(), by_relay, seen).duplicate);
  EXPECT_TRUE(classify_received(p.bob, kBob, p.alice.public_key(), by_hub, seen).duplicate);
  // Another message with the same text is new.
  EXPECT_FALSE(classify_received(p.bob, kBob, p.alice.public_key(),
                                 {kAlice, kNet, seal(p.alice, p.bob, alice_to_bob("once")), 3}, seen)
                   .duplicate);
}

TEST(ChatReplayGuard, BoundedMemoryStillRefusesOldReplays) {
  // The guard remembers three message IDs for a sender and two senders at a time.
  ReplayGuard guard(3, 2);
  EXPECT_TRUE(guard.first_sighting("a", "m1", 10));
  // Sender IDs are compared without regard to case; otherwise a replay could pass by changing the
  // capitals.
  EXPECT_FALSE(guard.first_sighting("A", "m1", 10));
  EXPECT_TRUE(guard.first_sighting("b", "m1", 10));  // IDs are per sender
  EXPECT_TRUE(guard.first_sighting("a", "m2", 20));
  EXPECT_TRUE(guard.first_sighting("a", "m3", 30));
  // The fourth ID pushes out m1, the oldest of the three. Its time, 10, stays behind as a limit
  // for this sender.
  EXPECT_TRUE(guard.first_sighting("a", "m4", 40));   // m1 forgotten
  // m1 is no longer in the list, but its time of 10 is not above the limit of 10, so it is
  // refused. m0 at 5 was never seen and is refused as well, because the guard can no longer tell
  // it from a forgotten one.
  EXPECT_FALSE(guard.first_sighting("a", "m1", 10));  // but no older than what was forgotten
  EXPECT_FALSE(guard.first_sighting("a", "m0", 5));
  EXPECT_FALSE(guard.first_sighting("a", "m3", 30));
  // The limit is the newest forgotten time and not the newest time seen: 11 is above 10, so the
  // message passes although one from 40 has already arrived.
  EXPECT_TRUE(guard.first_sighting("a", "m5", 11));  // late but newer than the forgotten one
  // A third sender evicts the one heard from least recently ("b").
  EXPECT_TRUE(guard.first_sighting("c", "x", 1));
  // The time 1 was accepted for "c" although "a" has a limit of 10, so limits are kept per sender.
  // Two senders remain, "a" and "c".
  EXPECT_EQ(guard.senders(), 2u);
  // "a" was heard from after "b", so its history must have survived the eviction and m4 is still
  // known.
  EXPECT_FALSE(guard.first_sighting("a", "m4", 40));
}

}  // namespace
}  // namespace korvane::secure_chat::crypto
