// Normalising, validating, adding, removing, searching and listing contacts.
#include <gtest/gtest.h>

#include "discovery_support.h"
#include "secure_chat/contacts/contacts.h"

namespace korvane::secure_chat::contacts {
namespace {

using test::ChatHome;

// The defaults form a valid contact together with a good ID and name, so a test spells out just
// the field it is about.
SecureContact contact(std::string peer, std::string name, std::string ip = "10.0.0.5", uint16_t port = 9994,
                      std::string net = "", int64_t at = 1) {
  return SecureContact{std::move(peer), std::move(name), std::move(ip), port, std::move(net), at};
}

TEST(ContactRules, ValidationTakesTheFirstFailingRule) {
  struct Case {
    SecureContact c;
    std::string message;  // empty: valid
  };
  // The second row breaks every rule at once, with a blank name, a seven-character ID, a bad
  // address and port 0, and must report the name. The ID is measured after trimming: "  A1B2C3D4E5
  // " counts as ten characters. An address with a prefix length fails here, though add_contact
  // accepts one because it strips it first.
  const Case cases[] = {
      {contact("a1b2c3d4e5", "Alice"), ""},
      {contact("a1b2c3d", "  ", "bad", 0), "Name is required"},
      {contact("a1b2c3d4e", "Alice"), "Peer ID must be 10 characters"},
      {contact("a1b2c3d4e5f", "Alice"), "Peer ID must be 10 characters"},
      {contact("  A1B2C3D4E5 ", "Alice"), ""},
      {contact("a1b2c3d4e5", "Alice", "\u2014"), "Valid IPv4 address is required"},
      {contact("a1b2c3d4e5", "Alice", ""), "Valid IPv4 address is required"},
      {contact("a1b2c3d4e5", "Alice", "10.0.0.5/24"), "Valid IPv4 address is required"},
      {contact("a1b2c3d4e5", "Alice", "10.0.0.5", 0), "Port must be between 1 and 65535"},
      {contact("a1b2c3d4e5", "Alice", "10.0.0.5", 65535), ""},
  };
  for (const auto& c : cases) {
    // A valid contact has an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(validate_contact(c.c).error(), c.message) << c.c.peer_id << " " << c.c.name << " " << c.c.ip;
  }
}

TEST(ContactRules, Ipv4IsStrictDottedDecimal) {
  // Space around the address is tolerated, but nothing may follow it inside. Leading zeros are
  // refused because some parsers read them as octal, which would turn 010 into 8.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.5", true},   {" 10.0.0.5 ", true}, {"0.0.0.0", true},      {"255.255.255.255", true},
      {"010.0.0.5", false}, {"10.0.0", false},    {"10.0.0.5/24", false}, {"::1", false},
      {"256.0.0.1", false}, {"1.2.3.4.5", false}, {"1..2.3", false},      {"1.2.3.4 x", false},
      {"\u2014", false},    {"", false},          {"1.2.3.0004", false},  {"+1.2.3.4", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_ipv4(text), valid) << text;
}

TEST(ContactRules, PeerIdNormalisation) {
  EXPECT_EQ(normalize_peer_id("  A1B2C3D4E5\t\n"), "a1b2c3d4e5");
  // Lower-casing byte by byte would leave both the no-break space and the capital letter as they
  // are. The short result also shows that length is not checked here but in validation.
  EXPECT_EQ(normalize_peer_id("\u00A0\u00C4BC"), "\u00E4bc");  // Unicode space and letters
}

TEST(ContactRules, AddNormalisesReplacesAndSortsStably) {
  ChatHome home;
  auto stored = add_contact(contact("  A1B2C3D4E5 ", " bob ", " 10.20.30.5/24 ", 9994, "3F5A9C2E71D04B68", 10));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored.value(), contact("a1b2c3d4e5", "bob", "10.20.30.5", 9994, "3f5a9c2e71d04b68", 10));
  ASSERT_TRUE(add_contact(contact("b000000001", "Alice")));
  ASSERT_TRUE(add_contact(contact("b000000002", "alice")));
  std::vector<std::string> names;
  for (const auto& c : load_contacts()) names.push_back(c.name);
  // "bob" was added first but sorts last. "Alice" and "alice" compare equal, so they stay in the
  // order they were added.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alice", "bob"}));

  // Same peer in other letter case, other network: replaces, and moves by name.
  ASSERT_TRUE(add_contact(contact("A1B2C3D4E5", "aaron", "10.0.0.9", 1, "", 20)));
  const auto list = load_contacts();
  // Still three entries: the peer ID alone decides what is replaced, although the network changed
  // from a value to empty. "aaron" then sorts before "Alice".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], contact("a1b2c3d4e5", "aaron", "10.0.0.9", 1, "", 20));

  // A rejected contact stores nothing.
  EXPECT_EQ(add_contact(contact("c000000001", "x", "\u2014")).error(), "Valid IPv4 address is required");
  // The whole list is compared, so a rejected add may neither append an entry nor disturb the
  // existing ones.
  EXPECT_EQ(load_contacts(), list);
}

TEST(ContactRules, RemoveDropsEveryCaseVariantAndKeepsOrder) {
  ChatHome home;
  ASSERT_TRUE(add_contact(contact("b000000001", "a")));
  ASSERT_TRUE(add_contact(contact("b000000002", "b")));
  ASSERT_TRUE(add_contact(contact("b000000003", "c")));
  // The argument is trimmed and lower-cased as in add_contact, so padded capitals find the stored
  // lower-case ID.
  EXPECT_TRUE(remove_contact(" B000000002 "));
  std::vector<std::string> ids;
  for (const auto& c : load_contacts()) ids.push_back(c.peer_id.str());
  EXPECT_EQ(ids, (std::vector<std::string>{"b000000001", "b000000003"}));
  EXPECT_EQ(remove_contact("b000000002").error(), "Contact not found");
}

TEST(ContactRules, FilterQueries) {
  // Two names contain status words on purpose: Olga is offline but called "Online", and Ulf is
  // online but called "Unreachable". This separates a match on the name from a match on the
  // status.
  const std::vector<ContactView> views = {
      {contact("aaaaaaaaa1", "Alice", "10.20.30.5", 9994), true},
      {contact("bbbbbbbbb2", "Bob", "10.20.30.6", 9993), false},
      {contact("ccccccccc3", "Online Olga", "10.1.1.1", 9994), false},
      {contact("ddddddddd4", "Unreachable Ulf", "10.1.1.2", 1), true},
  };
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {"Alice", "Bob", "Online Olga", "Unreachable Ulf"}},
      {"   ", {"Alice", "Bob", "Online Olga", "Unreachable Ulf"}},
      {" ONLINE ", {"Alice", "Online Olga", "Unreachable Ulf"}},
      {"reachable", {"Alice", "Unreachable Ulf"}},
      {"unreachable", {"Bob", "Online Olga", "Unreachable Ulf"}},
      {"offline", {"Bob", "Online Olga"}},
      {"10.20.30.5:9994", {"Alice"}},
      {"10.20.30", {"Alice", "Bob"}},
      {"BBBB", {"Bob"}},
      {"ali", {"Alice"}},
      {":1", {"Unreachable Ulf"}},
      {"zzz", {}},
      // Text running from one field into the next is no match.
      {"aliceaaa", {}},
      {"a110.20", {}},
      {"30.510.20", {}},
      {"olgaccc", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    // Collecting the names in result order also checks that filtering keeps the order of its
    // input.
    for (const auto& v : filter_contacts(views, c.query)) names.push_back(v.contact.name);
    EXPECT_EQ(names, c.names) << "query: '" << c.query << "'";
  }
}

TEST(ContactRules, ListText) {
  EXPECT_EQ(format_contact_list({}), "No saved contacts \u2014 use Add Contact or Scan QR");
  // The third value of a view tells whether its probe has finished. With false it shows as
  // Checking rather than Offline, whatever the online flag says; the two-value rows rely on its
  // default.
  EXPECT_EQ(format_contact_list({{contact("a1b2c3d4e5", "Alice", "10.20.30.5", 9994), true},
                                 {contact("b1b2c3d4e5", "Bob", "10.20.30.6", 9993), false},
                                 {contact("c1b2c3d4e5", "Cy", "10.20.30.7", 9994), false, false}}),
            "\u25CF Alice (a1b2c3d4e5)\n  10.20.30.5:9994 \u00B7 Online\n"
            "\u25CB Bob (b1b2c3d4e5)\n  10.20.30.6:9993 \u00B7 Offline\n"
            "\u25CC Cy (c1b2c3d4e5)\n  10.20.30.7:9994 \u00B7 Checking\u2026\n");
}

}  // namespace
}  // namespace korvane::secure_chat::contacts
