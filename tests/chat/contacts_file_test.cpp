// The contacts file: exact bytes written, strict reading, and no file lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "discovery_support.h"
#include "secure_chat/contacts/contacts.h"

namespace korvane::secure_chat::contacts {
namespace {

using test::ChatHome;
using test::read_text;
using test::write_text;

// The fixture directory comes from a build definition, so the expected bytes live in a file of
// their own and don't depend on the writer under test.
std::string fixture(const std::string& name) {
  return read_text(std::string(KORVANE_CHAT_FIXTURES_DIR) + "/" + name).value();
}

// The first entry holds what JSON must escape (quote, backslash, tab), a letter outside ASCII and
// a negative time. The second would fail validate_contact, with its empty name, a dash for an
// address and port 0, and carries the largest 64-bit time. Both must survive a save and a load.
const std::vector<SecureContact> kTwo = {
    {"a1b2c3d4e5", "Zo\u00EB \"Z\" \\ Tab\t", "10.20.30.5", 9994, "3f5a9c2e71d04b68", -5},
    {"b1b2c3d4e5", "", "\u2014", 0, "", INT64_MAX},
};

// Directory iteration has no defined order, so the names are sorted; callers compare whole lists
// or index into the result.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Comparing with the fixture before loading catches a writer and a reader that are wrong in the
// same way, which a round trip alone would let through.
TEST(ContactsFile, WriterBytesAndRoundTrip) {
  ChatHome home;
  ASSERT_TRUE(save_contacts(kTwo));
  EXPECT_EQ(read_text(contacts_path()).value(), fixture("contacts_two.json"));
  // Entries are not validated again on reading: the odd one comes back as written.
  EXPECT_EQ(load_contacts(), kTwo);

  // An empty list still writes the "contacts" key, because the strict reader rejects a document
  // without it.
  ASSERT_TRUE(save_contacts({}));
  EXPECT_EQ(read_text(contacts_path()).value(), "{\n  \"contacts\": []\n}");
  EXPECT_TRUE(load_contacts().empty());
}

TEST(ContactsFile, SaveRespectsUmaskAndLeavesNoTemporaryFiles) {
  ChatHome home;
  // The umask belongs to the whole process. The result is kept and checked only after the old mask
  // is back, since a failing ASSERT returns at once and would leave 027 in force for later tests.
  const mode_t old = ::umask(027);
  const auto saved = save_contacts(kTwo);
  ::umask(old);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(contacts_path().c_str(), &st), 0);
  // The usual 0666 with the bits of 027 cleared is 0640. A file left with the private 0600 of a
  // mkstemp temporary would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(files_in(APPLICATION_HOME), std::vector<std::string>{"secure_contacts.json"});
}

TEST(ContactsFile, StrictReaderRejectsTheWholeFile) {
  // The complete contact must parse first. Otherwise the rejections below could come from a reader
  // that refuses everything.
  const std::string good =
      R"({"contacts":[{"peer_id":"a1b2c3d4e5","name":"A","ip":"10.0.0.1","port":1,"network_id":"","added_at":1}]})";
  ASSERT_TRUE(parse_contact_store(good));
  // The short peer ID "a" and the empty address are not the faults here: the reader checks shape
  // and number ranges, not the contact rules. Port 65536 would wrap to 0 in 16 bits and -1 to
  // 65535, and 9223372036854775808 is one more than INT64_MAX. The last row puts 300 nested arrays
  // under a key that is otherwise ignored, so depth is limited there too.
  const std::pair<const char*, std::string> cases[] = {
      {"missing added_at", R"({"contacts":[{"peer_id":"a","name":"A","ip":"","port":1,"network_id":""}]})"},
      {"missing contacts", R"({"other":[]})"},
      {"contacts not a list", R"({"contacts":{}})"},
      {"port as text", R"({"contacts":[{"peer_id":"a","name":"A","ip":"","port":"1","network_id":"","added_at":1}]})"},
      {"port 65536", R"({"contacts":[{"peer_id":"a","name":"A","ip":"","port":65536,"network_id":"","added_at":1}]})"},
      {"port -1", R"({"contacts":[{"peer_id":"a","name":"A","ip":"","port":-1,"network_id":"","added_at":1}]})"},
      {"port 1.0", R"({"contacts":[{"peer_id":"a","name":"A","ip":"","port":1.0,"network_id":"","added_at":1}]})"},
      {"name null", R"({"contacts":[{"peer_id":"a","name":null,"ip":"","port":1,"network_id":"","added_at":1}]})"},
      {"added_at beyond 64 bits signed",
       R"({"contacts":[{"peer_id":"a","name":"A","ip":"","port":1,"network_id":"","added_at":9223372036854775808}]})"},
      {"duplicate name",
       R"({"contacts":[{"peer_id":"a","name":"A","name":"B","ip":"","port":1,"network_id":"","added_at":1}]})"},
      {"duplicate contacts", R"({"contacts":[],"contacts":[]})"},
      {"contact not an object", R"({"contacts":[1]})"},
      {"top level array", R"([])"},
      {"not JSON", "{\"contacts\": ["},
      {"trailing garbage", R"({"contacts":[]} x)"},
      {"deep nesting in an extra key", R"({"contacts":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse_contact_store(text)) << what;

  // Extra keys, even repeated ones, are ignored.
  const auto extra = parse_contact_store(
      R"({"v":2,"v":3,"contacts":[{"peer_id":"a","name":"A","ip":"","port":65535,"network_id":"","added_at":-1,)"
      R"("note":{"name":1,"name":2}}]})");
  // The repeated "name" sits inside the unknown "note" object, so it does not count as a duplicate
  // of the contact's own name. Port 65535 is the highest accepted value, next to the rejected
  // 65536.
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->contacts.at(0).port, 65535);
  EXPECT_EQ(extra->contacts.at(0).added_at, -1);
}

TEST(ContactsFile, InvalidFileReadsEmptyAndIsSetAsideBeforeASave) {
  ChatHome home;
  // This is well-formed JSON, but the contact lacks its address, port, network and time, so the
  // whole file counts as invalid.
  const std::string broken = R"({"contacts":[{"peer_id":"a1b2c3d4e5","name":"hand edited"}]})";
  write_text(contacts_path(), broken);
  EXPECT_TRUE(load_contacts().empty());

  // The add starts from the empty list that the invalid file reads as. The hand-edited contact
  // therefore survives only in the copy set aside, and the new file holds one entry.
  ASSERT_TRUE(add_contact({"b1b2c3d4e5", "New", "10.0.0.2", 9994, "", 1}));
  const auto names = files_in(APPLICATION_HOME);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "secure_contacts.json");
  // A name sorts before any longer name that begins with it, so the contacts file is at index 0
  // and the copy at index 1. A result of 0 from rfind means the text starts with the prefix; what
  // follows it is left open.
  EXPECT_EQ(names[1].rfind("secure_contacts.json.broken-", 0), 0u) << names[1];
  EXPECT_EQ(read_text(APPLICATION_HOME + "/" + names[1]).value(), broken);
  EXPECT_EQ(load_contacts().size(), 1u);

  // A valid file is simply replaced, nothing more is set aside.
  ASSERT_TRUE(add_contact({"c1b2c3d4e5", "Other", "10.0.0.3", 9994, "", 1}));
  EXPECT_EQ(files_in(APPLICATION_HOME).size(), 2u);
}

TEST(ContactsFile, RemovingAMissingPeerLeavesTheFileUntouched) {
  ChatHome home;
  // Hand-written layout and an extra key: a rewrite would change the bytes.
  const std::string text =
      R"({"contacts":[{"peer_id":"a1b2c3d4e5","name":"A","ip":"10.0.0.1","port":1,"network_id":"","added_at":1,"x":1}]})";
  write_text(contacts_path(), text);
  struct stat before {};
  ASSERT_EQ(::stat(contacts_path().c_str(), &before), 0);
  // The ID is well formed but not in the file, so the error comes from the lookup.
  EXPECT_EQ(remove_contact("ffffffffff").error(), "Contact not found");
  struct stat after {};
  ASSERT_EQ(::stat(contacts_path().c_str(), &after), 0);
  EXPECT_EQ(read_text(contacts_path()).value(), text);
  // A new file renamed over the old one would have another inode even with equal bytes, so this
  // also rules out a rewrite that happens to give the same text.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(ContactsFile, SaveFailureGivesTheFileSystemsText) {
  ChatHome home;
  // The application directory's place is taken by a plain file.
  write_text(APPLICATION_HOME, "not a directory");
  // With a plain file where the directory should be, opening anything below it fails with ENOTDIR,
  // and the text of that error has to reach the caller.
  const auto saved = save_contacts(kTwo);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
  // The contact itself is valid, so the add gets as far as saving and passes on the save error
  // unchanged.
  EXPECT_EQ(add_contact({"b1b2c3d4e5", "New", "10.0.0.2", 9994, "", 1}).error(), saved.error());
}

TEST(ContactsFile, WriterRefusesTextThatIsNotUtf8) {
  ChatHome home;
  // The byte 0xFF cannot occur in UTF-8, so the name has no JSON form. The refusal must come as an
  // error, and before a contacts file exists.
  const auto saved = save_contacts({{"a1b2c3d4e5", "bad \xff", "10.0.0.1", 1, "", 1}});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_FALSE(std::filesystem::exists(contacts_path()));
}

}  // namespace
}  // namespace korvane::secure_chat::contacts
