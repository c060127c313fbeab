// Key texts, fingerprints and the identity key file.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "discovery_support.h"
#include "secure_chat/crypto/identity.h"
#include "secure_chat/crypto/keys.h"

namespace korvane::secure_chat::crypto {
namespace {

using test::ChatHome;
using test::read_text;
using test::write_text;

// Returns kSeedBytes copies of one character, so a test names a key pair by a letter and gets the
// same pair whenever it uses that letter again.
std::string seed_of(char c) { return std::string(kSeedBytes, c); }

TEST(ChatKeys, KeyTextsAreCanonicalAndCheckedAsEd25519Points) {
  const Identity id = *Identity::from_seed(seed_of('\x01'));
  const std::string good = encode_key(id.public_key());
  // 32 bytes are 256 bits. At six bits a character that is 42 full characters and 4 bits over, so
  // 43 characters when no padding is added.
  EXPECT_EQ(good.size(), 43u);
  EXPECT_EQ(good.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(decode_key(good), id.public_key());

  // The identity point (1 followed by zeros) is of small order: no X25519 form.
  const std::string small_order = base64url_encode(std::string(1, '\x01') + std::string(31, '\0'));
  // The 43rd character holds the last 4 key bits and 2 spare bits that are zero in the canonical
  // text. Its value is therefore a multiple of 4, and the next character sets a spare bit without
  // leaving the alphabet, as 'E' (4) becomes 'F' (5). The 32 decoded bytes would be the same, so a
  // lax decoder would accept two texts for one key.
  std::string last_bits_set = good;
  last_bits_set.back() = last_bits_set.back() == 'A' ? 'B' : static_cast<char>(last_bits_set.back() + 1);
  // The error depends on more than the text length. 33 bytes encode to 44 valid characters and
  // give WrongLength, while the good text with "=" also has 44 characters but gives NotBase64url.
  // The 100000 'A's are valid base64url too, so only their decoded size is wrong.
  const struct {
    std::string text;
    KeyError error;
  } bad[] = {
      {"", KeyError::WrongLength},
      {good + "=", KeyError::NotBase64url},
      {std::string(good).replace(5, 1, "+"), KeyError::NotBase64url},
      {" " + good, KeyError::NotBase64url},
      {last_bits_set, KeyError::NotBase64url},  // stray bits after the 32nd byte
      {base64url_encode(std::string(31, 'k')), KeyError::WrongLength},
      {base64url_encode(std::string(33, 'k')), KeyError::WrongLength},
      {std::string(100000, 'A'), KeyError::WrongLength},
      {small_order, KeyError::NotEd25519},
  };
  for (const auto& c : bad) {
    const auto read = read_public_key(c.text);
    ASSERT_TRUE(std::holds_alternative<KeyError>(read)) << c.text;
    EXPECT_EQ(std::get<KeyError>(read), c.error) << c.text;
  }
  EXPECT_EQ(key_error_text(KeyError::NotBase64url), "not unpadded base64url");
  EXPECT_EQ(key_error_text(KeyError::WrongLength), "not 32 bytes");
  EXPECT_EQ(key_error_text(KeyError::NotEd25519), "not an Ed25519 public key");
}

TEST(ChatKeys, FingerprintIsShortGroupedAndTellsKeysApart) {
  const Identity a = *Identity::from_seed(seed_of('a'));
  const Identity b = *Identity::from_seed(seed_of('b'));
  const std::string fa = fingerprint(a.public_key());
  // 10 bytes give 20 hex digits. In groups of four that is five groups with four spaces between
  // them, 24 characters in all.
  ASSERT_EQ(fa.size(), 24u);
  for (size_t i = 0; i < fa.size(); ++i) {
    // With four digits and a space per group, the spaces fall at indices 4, 9, 14 and 19.
    if (i % 5 == 4) {
      EXPECT_EQ(fa[i], ' ') << fa;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fa[i])) && !std::isupper(fa[i])) << fa;
    }
  }
  // A 10-byte BLAKE2b digest of the key, in hex.
  unsigned char hash[10];
  // The null key of length 0 selects the unkeyed hash. The digest length is an input to BLAKE2b,
  // so this is not the same as the first 10 bytes of a longer digest.
  crypto_generichash(hash, sizeof hash, a.public_key().data(), 32, nullptr, 0);
  // 20 digits and the terminating NUL that sodium_bin2hex writes.
  char hex[21];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  std::string expected(hex);
  // Inserting from the back keeps the smaller offsets valid. Going forward, each space would shift
  // the positions still to come.
  for (size_t at : {16u, 12u, 8u, 4u}) expected.insert(at, " ");
  EXPECT_EQ(fa, expected);
  EXPECT_NE(fa, fingerprint(b.public_key()));
  EXPECT_EQ(fa, fingerprint(Identity::from_seed(seed_of('a'))->public_key()));
}

TEST(ChatIdentity, MadeOnceWithMode0600WhateverTheUmaskThenReadBack) {
  ChatHome home;
  const std::string path = identity_path();
  EXPECT_EQ(std::filesystem::path(path).filename(), "secure_chat_identity.key");
  // With a umask of 0 nothing is masked off, so the 0600 checked below has to come from the code
  // that makes the file. The umask belongs to the whole process, so it is put back before an
  // assertion can leave the test.
  const mode_t old = ::umask(0);
  auto first = load_or_create_identity(path);
  ::umask(old);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first.value().created);
  EXPECT_FALSE(first.value().set_aside);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = load_or_create_identity(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second.value().created);
  EXPECT_EQ(second.value().identity.public_key(), first.value().identity.public_key());
  // Only the key file, no temporary left over.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(APPLICATION_HOME)) ++entries;
  EXPECT_EQ(entries, 1u);

  // An older copy left readable by others is closed again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Loading alone has to repair the mode. The file is valid here, so no new key is written that
  // would bring its own permissions.
  ASSERT_TRUE(load_or_create_identity(path));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChatIdentity, SeedFileGivesTheSameKeyAsTheSeed) {
  ChatHome home;
  // The key file is written before load_or_create_identity runs, so its directory has to exist by
  // now.
  std::filesystem::create_directories(APPLICATION_HOME);
  write_text(identity_path(), identity_file_text(seed_of('s')));
  auto loaded = load_or_create_identity(identity_path());
  ASSERT_TRUE(loaded);
  // Without this check, a file that was rejected and replaced could only be noticed through the
  // key comparison below.
  EXPECT_FALSE(loaded.value().created);
  EXPECT_EQ(loaded.value().identity.public_key(), Identity::from_seed(seed_of('s'))->public_key());
}

TEST(ChatIdentity, UnreadableFileIsSetAsideAndANewKeyMade) {
  const std::string good = identity_file_text(seed_of('g'));
  // The replaced first line is 25 characters long with its line end, which is why the v2 case
  // continues at offset 25. Cutting at 30 leaves that line and five characters of what follows.
  // The empty string shows that an empty file counts as unreadable, not as missing.
  const std::string bad[] = {
      "",
      "garbage",
      good.substr(0, good.size() - 1),                 // cut before its last line end
      good.substr(0, 30) + "\n",                       // seed cut short
      "korvane-chat-identity-v2\n" + good.substr(25),  // a format this build does not know
      std::string(10000, 'x'),                         // larger than any key file
  };
  for (const std::string& content : bad) {
    // A new home for each round, so a key or a set-aside file from one case cannot affect the
    // next.
    ChatHome home;
    std::filesystem::create_directories(APPLICATION_HOME);
    write_text(identity_path(), content);
    auto loaded = load_or_create_identity(identity_path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded.value().created);
    ASSERT_TRUE(loaded.value().set_aside) << content;
    // The old bytes are kept, under the new name; the new key is in place.
    EXPECT_EQ(read_text(*loaded.value().set_aside).value(), content);
    // The second load shows that the replacement key was saved and not only returned: it must come
    // back unchanged and not be created again.
    auto again = load_or_create_identity(identity_path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.value().created);
    EXPECT_EQ(again.value().identity.public_key(), loaded.value().identity.public_key());
  }
}

TEST(ChatIdentity, ADirectoryInTheWayIsSetAsideToo) {
  ChatHome home;
  // Creates a directory at the path of the key file itself, not just its parent.
  std::filesystem::create_directories(identity_path());
  auto loaded = load_or_create_identity(identity_path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded.value().set_aside);
  EXPECT_TRUE(std::filesystem::is_directory(*loaded.value().set_aside));
}

TEST(ChatIdentity, NothingWrittenWhenTheOldFileCannotBeMovedAside) {
  // Root can rename inside a directory without write permission, so the failure this test needs
  // would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions (run_as_nobody covers this)";
  ChatHome home;
  std::filesystem::create_directories(APPLICATION_HOME);
  write_text(identity_path(), "garbage");
  // Renaming needs write permission on the directory, not on the file. Mode 0500 therefore leaves
  // the file readable but impossible to move. The mode is restored before the first assertion, so
  // a failure does not leave a locked directory behind.
  ASSERT_EQ(::chmod(APPLICATION_HOME.c_str(), 0500), 0);
  auto loaded = load_or_create_identity(identity_path());
  ::chmod(APPLICATION_HOME.c_str(), 0700);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("Could not set aside the unreadable key file"), std::string::npos) << loaded.error();
  // The old content must survive the failed attempt. Overwriting it in place would lose the only
  // copy.
  EXPECT_EQ(read_text(identity_path()).value(), "garbage");
}

}  // namespace
}  // namespace korvane::secure_chat::crypto
