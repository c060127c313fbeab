// Threads in memory and the texts around them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "discovery_support.h"
#include "secure_chat/state/discovery.h"
#include "secure_chat/state/session.h"

namespace korvane::secure_chat::state {
namespace {

TEST(SessionState, ThreadsAreKeyedByLowerCasePeerId) {
  SessionState s;
  EXPECT_FALSE(s.webhub_connected);
  s.thread_for("A1B2C3D4E5").push_back({"me", "me", "hi", 1});
  s.thread_for("a1b2c3d4e5").push_back({"a1b2c3d4e5", "Alice", "hello", 2});
  EXPECT_EQ(s.threads.size(), 1u);
  EXPECT_EQ(s.thread_for("a1B2c3D4e5").size(), 2u);
  s.webhub_connected = true;
  s.clear_messages();
  EXPECT_TRUE(s.thread_for("a1b2c3d4e5").empty());
  EXPECT_TRUE(s.webhub_connected);
}

TEST(SessionState, ThreadText) {
  EXPECT_EQ(format_thread({}), "No messages yet \u2014 start the conversation");
  EXPECT_EQ(format_thread({{"a1b2c3d4e5", "Alice", "hi", 1500}, {"me", "8f3e2a91c4", "yo", 86400000}}),
            "[Jan 01 00:00] Alice: hi\n[Jan 02 00:00] 8f3e2a91c4: yo\n");
}

TEST(SessionState, TimesAreUtcWhateverTheZone) {
  test::ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14
  ::tzset();
  const std::pair<int64_t, const char*> cases[] = {
      {0, "Jan 01 00:00"},
      {1500, "Jan 01 00:00"},
      {-1, "Jan 01 00:00"},  // truncated toward zero
      {-60000, "Dec 31 23:59"},
      {1700000000000, "Nov 14 22:13"},
      {1709164800000 + 23 * 3600000 + 59 * 60000, "Feb 29 23:59"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_time(ms), text) << ms;
  ::unsetenv("TZ");
}

TEST(SessionState, OwnNameAndStatusWord) {
  ServiceClient client({});
  EXPECT_EQ(self_display_name(client), "me");
  client.cache["status"] = Json{{"address", "8F3E2A91C4"}};
  EXPECT_EQ(self_display_name(client), "8f3e2a91c4");
  client.cache["status"] = Json{{"address", "8f3e2a91c4f"}};
  EXPECT_EQ(self_display_name(client), "8f3e2a91c4\u2026");
  EXPECT_EQ(peer_status_label(true), "Online");
  EXPECT_EQ(peer_status_label(false), "Offline");
}

TEST(NetworkRules, Matching) {
  struct Case {
    std::optional<std::string> selected;
    const char* message;
    bool match;
  };
  const Case cases[] = {
      {"3f5a9c2e71d04b68", "3F5A9C2E71D04B68", true},
      {"3f5a9c2e71d04b68", "c7d3a1f0e8b24a61", false},
      {"3f5a9c2e71d04b68", "", true},
      {"", "", true},
      {std::nullopt, "", false},
      {std::nullopt, "3f5a9c2e71d04b68", false},
      {"", "3f5a9c2e71d04b68", false},
  };
  for (const auto& c : cases) EXPECT_EQ(network_ids_match(c.selected, c.message), c.match) << c.message;
}

TEST(NetworkRules, ChoicesFromTheCachedNetworks) {
  ServiceClient client({});
  client.cache["network"] = Json::parse(R"([
    {"id":"c7d3a1f0e8b24a61","name":"home-lab","status":"OK"},
    {"id":"3f5a9c2e71d04b68","name":"corp","status":"REQUESTING_CONFIGURATION"},
    {"id":"aaaaaaaaaaaaaaaa","name":"","status":""},
    {"id":"bbbbbbbbbbbbbbbb","name":5},
    {"name":"no id"}
  ])");
  using Choice = std::pair<std::string, std::string>;
  EXPECT_EQ(network_choices(client), (std::vector<Choice>{
                                         {"3f5a9c2e71d04b68", "corp (3f5a9c2e71d04b68) \u2014 REQUESTING_CONFIGURATION"},
                                         {"aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa (aaaaaaaaaaaaaaaa)"},
                                         {"bbbbbbbbbbbbbbbb", "bbbbbbbbbbbbbbbb (bbbbbbbbbbbbbbbb)"},
                                         {"c7d3a1f0e8b24a61", "home-lab (c7d3a1f0e8b24a61)"},
                                     }));
}

TEST(NetworkRules, QueryEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a%20b"},           {"10.0.0.5:9993", "10.0.0.5%3A9993"}, {"\u00E9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"}, {"/?&=+#%", "%2F%3F%26%3D%2B%23%25"}, {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(urlencoding_encode(text), encoded) << text;
}

TEST(PeerRules, LeafTestAndMemberAddress) {
  const std::pair<const char*, bool> leaves[] = {
      {R"({"role":"LEAF"})", true}, {R"({"role":"leaf"})", true}, {R"({})", true},
      {R"({"role":5})", true},      {R"({"role":"PLANET"})", false}, {R"({"role":"LEAFY"})", false},
  };
  for (const auto& [peer, leaf] : leaves) EXPECT_EQ(peer_is_leaf(Json::parse(peer)), leaf) << peer;

  const std::pair<const char*, std::optional<std::string>> members[] = {
      {R"({"ipAssignments":["10.20.30.5/24"]})", "10.20.30.5"},
      {R"({"ipAssignments":["fd00::1/88","10.0.0.1"]})", "fd00::1"},
      {R"({"ipAssignments":["10.0.0.7"]})", "10.0.0.7"},
      {R"({"ipAssignments":[]})", std::nullopt},
      {R"({"ipAssignments":["/24"]})", std::nullopt},
      {R"({"ipAssignments":[5,"10.0.0.1"]})", std::nullopt},
      {R"({"ipAssignments":"10.0.0.1"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [member, ip] : members) EXPECT_EQ(member_ip(Json::parse(member)), ip) << member;
}

}  // namespace
}  // namespace korvane::secure_chat::state
