/*
 * Checks how ServiceClient loads, lists and rewrites the saved-network file named by the global
 * NETWORK_CACHE_PATH. Each test builds a ServiceEnv first, which points that path into a temporary
 * user directory and puts the old value back when destroyed. File content has to be in place
 * before the client is constructed, since the tests expect the map to be filled from then on.
 * Results are compared in three places: the client's in-memory map, its listing and the text on
 * disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/service_env.h"

namespace korvane {
namespace {

using test::read_text;
using test::ServiceEnv;
using test::write_text;

// Both ids have 16 characters, the length the listing accepts. ID_B sorts before ID_A ('3' < '8'),
// which the expected orders below rely on.
const std::string ID_A = "8056c2e21c1d3f2a";
const std::string ID_B = "3f5a9c2e71d04b68";

Json saved_file() { return Json::parse(read_text(NETWORK_CACHE_PATH).value()); }

TEST(SavedNetworks, UnusableFilesReadAsEmpty) {
  ServiceEnv env;
  // The empty optional stands for a missing file. "{} {}" begins with a complete object, so it
  // checks that trailing text makes the whole file unusable.
  for (const std::optional<std::string>& content :
       {std::optional<std::string>(), std::optional<std::string>("[]"), std::optional<std::string>("{"),
        std::optional<std::string>(""), std::optional<std::string>("\"text\""), std::optional<std::string>("{} {}")}) {
    std::filesystem::remove(NETWORK_CACHE_PATH);
    if (content) write_text(NETWORK_CACHE_PATH, *content);
    ServiceClient client({"status"});
    EXPECT_EQ(detail::state_of(client).saved_network_map, Json::object()) << content.value_or("<missing>");
    EXPECT_TRUE(client.saved_networks().empty());
  }
}

// What could not be read is kept aside, not overwritten by the first change.
// An empty file (the first start's "{}" cut short by a power loss) holds
// nothing to keep.
TEST(SavedNetworks, UnreadableFileIsSetAsideBeforeTheFirstWrite) {
  // Well-formed JSON nested 300000 levels deep, which could exhaust the stack of a reader that
  // recurses once per level.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const struct {
    std::string content;
    bool set_aside;
  } cases[] = {{"{\"8056c2e21c1d3f2a\": {\"id\": ", true}, {"[]", true}, {deep, true}, {"", false}};
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure in the deep case doesn't print all 600000.
    SCOPED_TRACE(c.content.substr(0, 40));
    ServiceEnv env;
    write_text(NETWORK_CACHE_PATH, c.content);
    ServiceClient client({"status"});
    EXPECT_EQ(detail::state_of(client).saved_network_map, Json::object());
    EXPECT_EQ(read_text(NETWORK_CACHE_PATH), c.content);  // reading alone moves nothing

    // Two changes on purpose: the first moves the bad file away, and the second finds a good one,
    // so exactly one file may end up aside.
    client.remember_network(ID_A, "home-lab", "{}");
    client.forget_network(ID_B);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(env.user_dir())) {
      if (entry.path().filename().string().starts_with("saved_networks.json.broken-")) aside.push_back(entry.path());
    }
    // An ASSERT because aside[0] is read next; a wrong count would index past the end.
    ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) {
      EXPECT_EQ(read_text(aside[0]), c.content);
    }
    EXPECT_EQ(saved_file(),
              Json::parse(R"({")" + ID_A + R"(":{"id":")" + ID_A + R"(","name":"home-lab","settings":"{}"}})"));
  }
}

TEST(SavedNetworks, ListsValidEntriesByTheirOwnIdSorted) {
  ServiceEnv env;
  // The outer keys disagree with the ids, so sorting by key (aa, odd, zz) would give 8056…, 0000…,
  // 3f5a… instead of the expected order by id.
  write_text(NETWORK_CACHE_PATH, R"({
    "zz": {"id": ")" + ID_B + R"(", "name": "Corp VPN", "settings": "{\"allowDNS\":true}"},
    "aa": {"id": ")" + ID_A + R"(", "name": "home-lab"},
    "short": {"id": "3f5a9c2e71d04b6", "name": "fifteen"},
    "long": {"id": "3f5a9c2e71d04b681", "name": "seventeen"},
    "number": {"id": 12, "name": "not text"},
    "odd": {"id": "0000000000000001", "name": 5, "settings": []},
    "scalar": 7
  })");
  ServiceClient client({"status"});
  // A name or settings value of the wrong type becomes an empty string and the entry stays. A
  // non-text id, an id of 15 or 17 characters, or a scalar entry drops out of the list.
  const std::vector<SavedNetwork> expected = {
      {"0000000000000001", "", ""},
      {ID_B, "Corp VPN", "{\"allowDNS\":true}"},
      {ID_A, "home-lab", ""},  // from the network-info import: no settings
  };
  EXPECT_EQ(client.saved_networks(), expected);
}

TEST(SavedNetworks, RememberReplacesTheEntryAndRewritesEverythingCompactly) {
  ServiceEnv env;
  // "short" is too malformed to be listed but must survive the rewrite, while "note" sits in the
  // entry being replaced and must vanish.
  write_text(NETWORK_CACHE_PATH, R"({"short": {"id": "abc", "extra": [1, 2]}, ")" + ID_A + R"(": {"id": ")" + ID_A +
                                     R"(", "name": "old", "settings": "{}", "note": 1}})");
  ServiceClient client({"status"});
  detail::state_of(client).dirty->store(false);

  client.remember_network(ID_A, "home-lab", R"({"allowDNS":false})");

  // Compared as exact text, so key order and the lack of spaces count: '8' sorts before 's', and
  // "extra" before "id". The settings stay a JSON string, hence the escaped quotes.
  const std::string expected_text =
      R"({")" + ID_A + R"(":{"id":")" + ID_A +
      R"(","name":"home-lab","settings":"{\"allowDNS\":false}"},"short":{"extra":[1,2],"id":"abc"}})";
  EXPECT_EQ(read_text(NETWORK_CACHE_PATH), expected_text);
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_EQ(detail::state_of(client).cache["saved_networks"], detail::state_of(client).saved_network_map);
  EXPECT_EQ(client.saved_networks(), (std::vector<SavedNetwork>{{ID_A, "home-lab", R"({"allowDNS":false})"}}));
}

TEST(SavedNetworks, ForgetRewritesAndRaisesDirtyEvenWhenNothingWasSaved) {
  ServiceEnv env;
  ServiceClient client({"status"});
  client.remember_network(ID_A, "a", "{}");
  client.remember_network(ID_B, "b", "{}");
  client.forget_network(ID_A);
  EXPECT_EQ(saved_file(), Json::parse(R"({")" + ID_B + R"(":{"id":")" + ID_B + R"(","name":"b","settings":"{}"}})"));

  // With the file gone, its return proves that forgetting an unknown id still writes. The one
  // entry expected in it, ID_B, can only come from memory.
  std::filesystem::remove(NETWORK_CACHE_PATH);
  detail::state_of(client).dirty->store(false);
  client.forget_network("0000000000000000");
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_EQ(saved_file().size(), 1u);
  EXPECT_EQ(detail::state_of(client).cache["saved_networks"], saved_file());
}

TEST(SavedNetworks, ArrayFileIsReplacedByAnObjectAtTheFirstChange) {
  ServiceEnv env;
  // A JSON array can't take a string key, so the client must start from an object for the insert
  // below to work.
  write_text(NETWORK_CACHE_PATH, "[1,2]");
  ServiceClient client({"status"});
  client.remember_network(ID_A, "a", "");
  EXPECT_TRUE(saved_file().is_object());
  EXPECT_EQ(saved_file().size(), 1u);
}

TEST(SavedNetworks, InvalidTextFromACallerIsStoredNotThrown) {
  ServiceEnv env;
  ServiceClient client({"status"});
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library's default strict output throws
  // on it. The stored name holds U+FFFD in its place, the three bytes EF BF BD.
  EXPECT_NO_THROW(client.remember_network(ID_A, "bad \xff name", "{}"));
  EXPECT_EQ(saved_file()[ID_A]["name"], "bad \xEF\xBF\xBD name");
}

TEST(SavedNetworks, WriteFailureKeepsTheInMemoryChange) {
  ServiceEnv env;
  // The parent directory doesn't exist, so the file can't be created. The path is changed before
  // the client is built, so loading and saving both use it.
  NETWORK_CACHE_PATH = env.root() + "/missing-dir/saved_networks.json";
  ServiceClient client({"status"});
  client.remember_network(ID_A, "a", "{}");
  EXPECT_EQ(client.saved_networks().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(NETWORK_CACHE_PATH));
}

TEST(SavedNetworks, RewriteLeavesNoTemporaryFilesBehind) {
  ServiceEnv env;
  ServiceClient client({"status"});
  // Several rewrites, then the whole directory is listed: a leftover under any name would make the
  // list longer than one.
  for (int i = 0; i < 3; ++i) client.remember_network(ID_A, "n" + std::to_string(i), "{}");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(env.user_dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"saved_networks.json"});
}

}  // namespace
}  // namespace korvane
