// Keys in cards and in the contacts file, and what importing a card for a
// stored peer does to the key on record.
#include <gtest/gtest.h>

#include "discovery_support.h"
#include "secure_chat/crypto/identity.h"
#include "secure_chat/qr/contact_qr.h"

namespace korvane::secure_chat::qr {
namespace {

using contacts::KeyImport;
using contacts::KeySource;
using contacts::SecureContact;
using test::ChatHome;
using test::read_text;

// The seed is one character repeated to exactly kSeedBytes, so the same letter gives the same key
// on each call and the tests can name keys by letter. The result of from_seed is dereferenced
// unchecked, so the length has to stay right.
std::string key_of(char c) {
  return crypto::encode_key(crypto::Identity::from_seed(std::string(crypto::kSeedBytes, c))->public_key());
}

// Only peer, name and key vary. An empty key must leave the "key" member out of the card
// altogether, because a card that holds "key":"" is refused as not 32 bytes.
std::string card_text(const std::string& peer, const std::string& name, const std::string& key) {
  return build_contact_payload(peer, name, "10.20.30.5", 9994, "3f5a9c2e71d04b68", key).dump();
}

TEST(KeyedCard, KeyIsWrittenInItsSortedPlaceAndReadBack) {
  const std::string key = key_of('k');
  const Json card = build_contact_payload("a1b2c3d4e5", "Al", "10.20.30.5", 9994, "3F5A9C2E71D04B68", key);
  // The whole text is compared, which pins the member order: "key" falls between "ip" and "name".
  // The network ID comes out in lower case, but the key must keep its case, since base64url tells
  // "A" from "a".
  EXPECT_EQ(card.dump(-1, ' ', false),
            "{\"ip\":\"10.20.30.5\",\"key\":\"" + key +
                "\",\"name\":\"Al\",\"networkId\":\"3f5a9c2e71d04b68\",\"peerId\":\"a1b2c3d4e5\",\"port\":9994,"
                "\"type\":\"korvane-secure-chat-contact\",\"v\":1}");
  const auto read = parse_contact_json(card.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().public_key, key);
  // The card has no member for the source. It follows from the way in: text that is parsed
  // directly counts as pasted.
  EXPECT_EQ(read.value().key_source, KeySource::Pasted);
  // A card of today's form reads as before, without a key.
  const auto keyless = parse_contact_json(card_text("a1b2c3d4e5", "Al", ""));
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless.value().public_key, "");
  EXPECT_EQ(keyless.value().key_source, KeySource::None);
}

TEST(KeyedCard, MalformedKeyRefusesTheCard) {
  // These 32 bytes encode the curve's neutral point (y = 1, little-endian). Alphabet and length
  // are both right, so only the check of the point itself can refuse it.
  const std::string small_order = crypto::base64url_encode(std::string(1, '\x01') + std::string(31, '\0'));
  // The messages show the order of the checks: type, alphabet, length, point. "AAAA/AAA" is also
  // too short for 32 bytes, yet it is refused for its slash. An empty text has no bad character
  // and so fails on length.
  const struct {
    Json key;
    std::string error;
  } cases[] = {
      {5, "Invalid key in card: not a text"},
      {nullptr, "Invalid key in card: not a text"},
      {"", "Invalid key in card: not 32 bytes"},
      {key_of('k') + "=", "Invalid key in card: not unpadded base64url"},
      {"AAAA/AAA", "Invalid key in card: not unpadded base64url"},
      {crypto::base64url_encode(std::string(16, 'x')), "Invalid key in card: not 32 bytes"},
      {small_order, "Invalid key in card: not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    // The card is built without a key and the member is set afterwards, because card_text takes
    // only strings and could not produce the number or the null.
    Json card = Json::parse(card_text("a1b2c3d4e5", "Al", ""));
    card["key"] = c.key;
    EXPECT_EQ(parse_contact_json(card.dump()).error(), c.error) << card.dump();
  }
  // Checks that come first keep their place.
  Json no_ip = Json::parse(card_text("a1b2c3d4e5", "Al", ""));
  // This card has two faults, no ip and a key that is not a text. Getting the ip message shows
  // that the ip is checked before the key.
  no_ip.erase("ip");
  no_ip["key"] = 5;
  EXPECT_EQ(parse_contact_json(no_ip.dump()).error(), "Missing ip");
}

TEST(KeyedCard, ScannedImageCarriesTheKeyAndSaysSo) {
  ChatHome home;
  const std::string key = key_of('s');
  // The key travels through a real image here: the path returned goes in as the second argument,
  // with the text left empty. That route is what turns the source into Scanned.
  const auto path = generate_contact_qr("a1b2c3d4e5", "Al", "10.20.30.5", 9994, "3f5a9c2e71d04b68", key);
  ASSERT_TRUE(path) << path.error();
  const auto stored = import_contact_from_qr("", path.value());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored.value().public_key, key);
  EXPECT_EQ(stored.value().key_source, KeySource::Scanned);
}

TEST(KeyedContactsFile, ExtraKeysAfterTheSixAndKeylessEntriesUnchanged) {
  ChatHome home;
  const std::string key = key_of('f');
  // Di has a key whose source is not known. That pair must survive saving and loading as it is,
  // without the key being dropped or a source being made up.
  const std::vector<SecureContact> book = {
      {"a1b2c3d4e5", "Al", "10.0.0.1", 9994, "", 1, key, KeySource::Scanned},
      {"b1b2c3d4e5", "Bo", "10.0.0.2", 9994, "", 2},
      {"c1b2c3d4e5", "Cy", "10.0.0.3", 9994, "", 3, key, KeySource::Pasted},
      {"d1b2c3d4e5", "Di", "10.0.0.4", 9994, "", 4, key, KeySource::None},
  };
  ASSERT_TRUE(contacts::save_contacts(book));
  const std::string text = read_text(contacts::contacts_path()).value();
  // The match runs from added_at to the closing brace, so it fixes the order of the two extra
  // members and shows that nothing follows them.
  EXPECT_NE(text.find("      \"added_at\": 1,\n      \"public_key\": \"" + key +
                      "\",\n      \"key_source\": \"scanned\"\n    },"),
            std::string::npos)
      << text;
  // The brace comes straight after added_at, so an entry without a key gets no empty "public_key"
  // or "key_source" member.
  EXPECT_NE(text.find("      \"added_at\": 2\n    },"), std::string::npos) << text;
  EXPECT_EQ(contacts::load_contacts(), book);
}

TEST(KeyedContactsFile, ReaderIsTolerantOfTheExtraKeys) {
  const std::string key = key_of('t');
  // The extra text is spliced in raw after added_at, so it must bring its own leading comma. This
  // allows damaged entries to be tried.
  const auto entry = [](const std::string& extra) {
    return R"({"contacts":[{"peer_id":"a1b2c3d4e5","name":"A","ip":"10.0.0.1","port":1,"network_id":"","added_at":1)" +
           extra + "}]}";
  };
  // A source counts only beside a usable key: "scanned" next to "not a key" reads as None. The
  // reverse does not hold, as a good key stays when its source is absent or unknown.
  const struct {
    std::string extra;
    std::string key;
    KeySource source;
  } cases[] = {
      {"", "", KeySource::None},
      {R"(,"public_key":")" + key + R"(","key_source":"pasted")", key, KeySource::Pasted},
      {R"(,"key_source":"scanned","public_key":")" + key + "\"", key, KeySource::Scanned},
      {R"(,"public_key":")" + key + R"(","key_source":"by pigeon")", key, KeySource::None},
      {R"(,"public_key":")" + key + "\"", key, KeySource::None},
      // A damaged key is dropped; the contact and the rest of the book stay.
      {R"(,"public_key":"not a key","key_source":"scanned")", "", KeySource::None},
      {R"(,"public_key":7)", "", KeySource::None},
  };
  for (const auto& c : cases) {
    const auto store = contacts::parse_contact_store(entry(c.extra));
    ASSERT_TRUE(store) << c.extra;
    ASSERT_EQ(store->contacts.size(), 1u);
    EXPECT_EQ(store->contacts[0].public_key, c.key) << c.extra;
    EXPECT_EQ(store->contacts[0].key_source, c.source) << c.extra;
  }
}

TEST(KeyImportDecision, EveryCombinationOfStoredAndCardKeys) {
  const std::string k1 = key_of('1');
  const std::string k2 = key_of('2');
  const std::vector<SecureContact> stored = {
      {"a1b2c3d4e5", "Keyed", "10.0.0.1", 9994, "", 1, k1, KeySource::Scanned},
      {"b1b2c3d4e5", "Plain", "10.0.0.2", 9994, "", 1},
  };
  // The stored peer is found whatever the case of its ID, so "A1B2C3D4E5" with k1 is SameKey and
  // not NewContact. For a peer that is not stored, the card's key makes no difference.
  const struct {
    std::string peer;
    std::string key;
    KeyImport decision;
  } cases[] = {
      {"c1b2c3d4e5", k1, KeyImport::NewContact}, {"c1b2c3d4e5", "", KeyImport::NewContact},
      {"A1B2C3D4E5", k1, KeyImport::SameKey},    {"a1b2c3d4e5", k2, KeyImport::KeyChanged},
      {"a1b2c3d4e5", "", KeyImport::KeyKept},    {"b1b2c3d4e5", k2, KeyImport::LearnKey},
      {"b1b2c3d4e5", "", KeyImport::NoKeys},
  };
  for (const auto& c : cases) {
    // Name, address, time and source differ from the stored entry on purpose. Only the peer ID and
    // the key may decide, so a pasted card with the key that was once scanned is still SameKey.
    SecureContact card{c.peer, "N", "10.0.0.9", 9994, "", 5, c.key, KeySource::Pasted};
    EXPECT_EQ(contacts::decide_key_import(stored, card), c.decision) << c.peer << " " << c.key;
  }
}

TEST(KeyImport, ChangedKeyAsksFirstAndDecliningKeepsTheOldKey) {
  ChatHome home;
  const std::string k1 = key_of('1');
  const std::string k2 = key_of('2');
  // No key before: learnt from the card.
  ASSERT_TRUE(import_contact_from_qr(card_text("a1b2c3d4e5", "Al", ""), ""));
  ASSERT_TRUE(import_contact_from_qr(card_text("a1b2c3d4e5", "Al", k1), ""));
  EXPECT_EQ(contacts::load_contacts()[0].public_key, k1);
  // Same key again: an ordinary update.
  ASSERT_TRUE(import_contact_from_qr(card_text("a1b2c3d4e5", "Al B", k1), ""));
  EXPECT_EQ(contacts::load_contacts()[0].name, "Al B");

  // A new key is refused by the one-step import, with both fingerprints.
  const std::string before = read_text(contacts::contacts_path()).value();
  const auto refused = import_contact_from_qr(card_text("a1b2c3d4e5", "Mallory", k2), "");
  ASSERT_FALSE(refused);
  const std::string fp1 = crypto::fingerprint(*crypto::decode_key(k1));
  const std::string fp2 = crypto::fingerprint(*crypto::decode_key(k2));
  // The message takes the name from the card, "Mallory", although the stored contact is called "Al
  // B" by now. The fingerprints are made from the decoded keys.
  EXPECT_EQ(refused.error(),
            "The key of Mallory (a1b2c3d4e5) has changed. Import this card only if Mallory gave it "
            "to you: old key " +
                fp1 + ", new key " + fp2 + ".");
  // Comparing the whole file shows that a refusal changes nothing at all, so the card's new name
  // is not stored either.
  EXPECT_EQ(read_text(contacts::contacts_path()).value(), before);

  // The window's two steps: plan, and commit only after the user agreed.
  auto plan = plan_contact_import(card_text("a1b2c3d4e5", "Al", k2), "");
  // A changed key is no error at this step. The plan succeeds and reports the change in its
  // decision, so a caller must look at it before going on.
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan.value().decision, KeyImport::KeyChanged);
  EXPECT_EQ(plan.value().old_fingerprint, fp1);
  EXPECT_EQ(plan.value().new_fingerprint, fp2);
  EXPECT_EQ(read_text(contacts::contacts_path()).value(), before);
  // Committing does not ask again: a KeyChanged plan is carried out as it stands. Declining means
  // never making this call, since planning has left the file alone.
  ASSERT_TRUE(commit_contact_import(plan.value()));
  EXPECT_EQ(contacts::load_contacts()[0].public_key, k2);
}

TEST(KeyImport, KeylessCardOrManualAddNeverDropsAStoredKey) {
  ChatHome home;
  const std::string k1 = key_of('1');
  ASSERT_TRUE(import_contact_from_qr(card_text("a1b2c3d4e5", "Al", k1), ""));
  const auto kept = import_contact_from_qr(card_text("a1b2c3d4e5", "Al new name", ""), "");
  ASSERT_TRUE(kept);
  // The result is the merged contact: the new card brings the name, the stored entry the key. The
  // source stays with the key it describes.
  EXPECT_EQ(kept.value().public_key, k1);
  EXPECT_EQ(kept.value().key_source, KeySource::Pasted);
  // The add-contact window builds contacts without keys.
  ASSERT_TRUE(contacts::add_contact({"A1B2C3D4E5", "Al", "10.0.0.7", 9994, "", 9}));
  const auto list = contacts::load_contacts();
  // The manual add wrote the peer ID in capitals. It must still land on the stored entry, taking
  // over the new address but keeping the key, and not make a second contact.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ip, "10.0.0.7");
  EXPECT_EQ(list[0].public_key, k1);
  // A bad key given directly is refused by the store's own rules.
  EXPECT_EQ(contacts::add_contact({"c1b2c3d4e5", "Cy", "10.0.0.3", 9994, "", 1, "nope", KeySource::Pasted}).error(),
            "Invalid public key: not 32 bytes");
}

}  // namespace
}  // namespace korvane::secure_chat::qr
