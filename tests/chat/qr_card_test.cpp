// The card's JSON: what is written, and every check and default of reading it.
#include <gtest/gtest.h>

#include "discovery_support.h"
#include "secure_chat/qr/contact_qr.h"

namespace korvane::secure_chat::qr {
namespace {

TEST(QrCard, WrittenCompactWithSortedKeys) {
  // The writer cuts the "/24" off the address but keeps the leading space, and it lowers the
  // network ID. With no key argument, the card has no "key" member.
  const Json card = build_contact_payload("a1b2c3d4e5", "Al\u00EFce \"A\"", " 10.20.30.5/24", 9994, "3F5A9C2E71D04B68");
  EXPECT_EQ(card.dump(-1, ' ', false),
            "{\"ip\":\" 10.20.30.5\",\"name\":\"Al\u00EFce \\\"A\\\"\",\"networkId\":\"3f5a9c2e71d04b68\","
            "\"peerId\":\"a1b2c3d4e5\",\"port\":9994,\"type\":\"korvane-secure-chat-contact\",\"v\":1}");
}

TEST(QrCard, ReadingChecksAndDefaults) {
  // An empty error marks a card that must be read, and only then is the expected contact compared.
  struct Case {
    std::string card;
    std::string error;
    contacts::SecureContact expected;  // added_at not compared
  };
  const std::string t = R"("type":"korvane-secure-chat-contact")";
  // A missing name falls back to the peer ID as written, so "A1B2C3D4E5" stays in capitals there
  // while peer_id is lowered. A port that is negative, fractional or a text gives 9994, but 70000
  // is refused, and 0 passes at this stage. Spaces are kept too. The last card lacks a usable ip
  // and has a bad port, which shows that the ip is checked first.
  const Case cases[] = {
      {R"({"peerId":"A1B2C3D4E5","ip":"10.20.30.5/24",)" + t + "}",
       "",
       {"a1b2c3d4e5", "A1B2C3D4E5", "10.20.30.5", 9994, "", 0}},
      {R"({"v":7,"peerId":" X ","name":" N ","ip":" 1.2.3.4 ","port":0,"networkId":"ABC",)" + t + R"(,"x":[1]})",
       "",
       {" x ", " N ", " 1.2.3.4 ", 0, "abc", 0}},
      {R"({"peerId":"p","ip":"i","port":65535,"name":7,"networkId":5,)" + t + "}", "", {"p", "p", "i", 65535, "", 0}},
      {R"({"peerId":"p","ip":"i","port":-5,)" + t + "}", "", {"p", "p", "i", 9994, "", 0}},
      {R"({"peerId":"p","ip":"i","port":9994.5,)" + t + "}", "", {"p", "p", "i", 9994, "", 0}},
      {R"({"peerId":"p","ip":"i","port":"1",)" + t + "}", "", {"p", "p", "i", 9994, "", 0}},
      {R"({"peerId":"p","ip":"i","port":70000,)" + t + "}", "Port must be between 1 and 65535", {}},
      {R"({"peerId":"p","ip":"i","type":"KORVANE-SECURE-CHAT-CONTACT"})", "Not a Korvane secure chat contact QR", {}},
      {R"({"peerId":"p","ip":"i"})", "Not a Korvane secure chat contact QR", {}},
      {R"([1,2])", "Not a Korvane secure chat contact QR", {}},
      {R"({"ip":"i",)" + t + "}", "Missing peerId", {}},
      {R"({"peerId":5,"ip":"i",)" + t + "}", "Missing peerId", {}},
      {R"({"peerId":"p",)" + t + "}", "Missing ip", {}},
      {R"({"peerId":"p","ip":null,"port":70000,)" + t + "}", "Missing ip", {}},
  };
  for (const auto& c : cases) {
    const auto read = parse_contact_json(c.card);
    // The error is compared before the skip below, so cards that are refused are checked as well.
    EXPECT_EQ(read.error(), c.error) << c.card;
    if (!read) continue;
    auto got = read.value();
    EXPECT_GT(got.added_at, 1700000000000);
    // The time of reading differs on each run, so it gets a lower bound above and is then cleared
    // to match the table's 0.
    got.added_at = 0;
    EXPECT_EQ(got, c.expected) << c.card;
  }
}

TEST(QrCard, PastedTextMessages) {
  // Only the prefix is pinned, since rfind from position 0 matches nowhere else; what follows it
  // may vary.
  EXPECT_EQ(parse_contact_json("{nope").error().rfind("Invalid JSON: ", 0), 0u);
  // Deep nesting that is never closed must come back as an ordinary error too.
  EXPECT_EQ(parse_contact_json(std::string(500, '[')).error().rfind("Invalid JSON: ", 0), 0u);
  EXPECT_TRUE(parse_contact_json("  \n{\"type\":\"korvane-secure-chat-contact\",\"peerId\":\"p\",\"ip\":\"i\"}\t"));
}

TEST(QrCard, ImportRules) {
  test::ChatHome home;
  EXPECT_EQ(import_contact_from_qr("  ", " \t").error(), "Paste JSON or enter an image file path");
  const std::string card =
      R"({"type":"korvane-secure-chat-contact","peerId":"A1B2C3D4E5","ip":"10.20.30.5/24","port":0})";
  // Reading alone lets port 0 through, so it is the import that refuses it.
  EXPECT_EQ(import_contact_from_qr(card, "").error(), "Port must be between 1 and 65535");
  EXPECT_EQ(import_contact_from_qr(R"({"type":"korvane-secure-chat-contact","peerId":"A1B2C3D4E","ip":"10.20.30.5"})",
                                   "")
                .error(),
            "Peer ID must be 10 characters");

  const auto stored = import_contact_from_qr(
      R"({"type":"korvane-secure-chat-contact","peerId":" A1B2C3D4E5 ","ip":" 10.20.30.5 /24","name":" Al "})", "");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored.value().peer_id, "a1b2c3d4e5");
  EXPECT_EQ(stored.value().name, "Al");
  EXPECT_EQ(stored.value().ip, "10.20.30.5");
  EXPECT_EQ(stored.value().port, 9994);

  // Same peer again: replaces.
  ASSERT_TRUE(import_contact_from_qr(
      R"({"type":"korvane-secure-chat-contact","peerId":"a1b2c3d4e5","ip":"10.20.30.9","name":"Al 2"})", ""));
  const auto list = contacts::load_contacts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Al 2");

  // This node's own card is refused, however its peer ID is written; others are not.
  const std::string own = R"({"type":"korvane-secure-chat-contact","peerId":"8F3E2A91C4","ip":"10.20.30.7"})";
  // Both sides are brought to one form before they are compared: the card has capitals, and the
  // second self has capitals and spaces.
  for (const std::string self : {"8f3e2a91c4", " 8F3E2A91C4 "}) {
    EXPECT_EQ(import_contact_from_qr(own, "", self).error(), kOwnCardMessage) << self;
  }
  EXPECT_EQ(contacts::load_contacts().size(), 1u);
  // The same card is accepted once self is another peer, so the refusal depends on that argument
  // and not on the card.
  EXPECT_TRUE(import_contact_from_qr(own, "", "a1b2c3d4e5"));
  EXPECT_EQ(contacts::load_contacts().size(), 2u);

  // A filled image path wins over the pasted text, even a good one.
  EXPECT_EQ(
      import_contact_from_qr(card, " " + home.root() + "/missing.png ").error().rfind("Failed to open image: ", 0), 0u);
}

}  // namespace
}  // namespace korvane::secure_chat::qr
