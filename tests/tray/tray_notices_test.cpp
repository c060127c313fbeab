// What the main loop tells the user: requests that failed and joins the
// service never listed.
#include <gtest/gtest.h>

#include "desktop_fake.h"
#include "main/tray_actions.h"
#include "main/tray_menu.h"
#include "main/tray_notices.h"
#include "tray_test_support.h"

namespace korvane::test {
namespace {

using Method = FailedRequest::Method;

// How a failed request becomes one sentence. The fourth field picks the ending: 0 reads "the
// service did not answer", while a non-zero value is quoted as the HTTP status. The verb comes
// from method and body: Delete is a leave, a Post with "{}" or with an "id" in its body is a join,
// and a Post that carries only settings is a change of settings.
TEST(FailedRequests, MessageNamesTheNetworkAndWhatFailed) {
  struct Case {
    FailedRequest request;
    std::string name, message;
  };
  // An empty name drops the parentheses after the id. The id is percent-decoded for display, so
  // "a%2Fb%3C" shows as "a/b<", and a path outside "network/" is quoted whole because there is no
  // network to name.
  const Case cases[] = {
      {{Method::Post, "network/0123456789abcdef", "{}", 0},
       "",
       "Korvane could not join network 0123456789abcdef: the service did not answer."},
      {{Method::Post, "network/8056c2e21c1d3f2a", "{ \"allowDNS\": true }", 500},
       "home-lab",
       "Korvane could not change the settings of network 8056c2e21c1d3f2a (home-lab): the service refused the "
       "request (HTTP 500)."},
      {{Method::Post, "network/8056c2e21c1d3f2a", "{\"allowDNS\":false,\"id\":\"8056c2e21c1d3f2a\"}", 400},
       "home-lab",
       "Korvane could not join network 8056c2e21c1d3f2a (home-lab): the service refused the request (HTTP 400)."},
      {{Method::Delete, "network/8056c2e21c1d3f2a", "", 0},
       "home-lab",
       "Korvane could not leave network 8056c2e21c1d3f2a (home-lab): the service did not answer."},
      {{Method::Post, "network/a%2Fb%3C", "{}", 404},
       "",
       "Korvane could not join network a/b<: the service refused the request (HTTP 404)."},
      {{Method::Post, "controller/x", "{}", 503},
       "",
       "Korvane could not send a request to \"controller/x\": the service refused the request (HTTP 503)."},
  };
  // The path is printed on a mismatch to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(failed_request_message(c.request, c.name), c.message) << c.request.path;
}

TEST(FailedRequests, TakenOnceNamedAndTheirJoinsNoLongerPending) {
  TrayHarness h;
  h.online_with_fixtures();
  h.client().remember_network("0123456789abcdef", "saved-lab", "");
  // Two joins are pending but only the first is among the failed requests below, so the second
  // shows that unrelated joins survive.
  finish_join(h.ctx, std::string("!!!JOIN0123456789abcdef\n"));
  finish_join(h.ctx, std::string("!!!JOINfedcba9876543210\n"));
  h.state().failed_requests = {
      {Method::Post, "network/0123456789abcdef", "{}", 0},
      {Method::Post, "network/8056c2e21c1d3f2a", "{ \"allowDNS\": true }", 500},
      {Method::Delete, "network/3f5a9c2e71d04b68", "", 0},
  };
  // Setup may already have set the flag; clearing it makes the later check prove that taking the
  // notices asks for a redraw.
  h.ctx.dirty->store(false);
  EXPECT_EQ(take_failed_request_notices(h.ctx),
            (std::vector<std::string>{
                "Korvane could not join network 0123456789abcdef (saved-lab): the service did not answer.",
                "Korvane could not change the settings of network 8056c2e21c1d3f2a (home-lab): the service refused "
                "the request (HTTP 500).",
                "Korvane could not leave network 3f5a9c2e71d04b68 (Corp VPN): the service did not answer.",
            }));
  // Only the failed join leaves the pending list. The failed settings change and the failed leave
  // have no pending entry to remove.
  EXPECT_EQ(h.ctx.pending_joins->value, std::vector<std::string>{"fedcba9876543210"});
  EXPECT_TRUE(h.ctx.dirty->load());
  // The first call emptied the list, so the same failure is not reported twice.
  EXPECT_TRUE(take_failed_request_notices(h.ctx).empty());
}

TEST(FailedRequests, PathsGiveTheNetworkId) {
  EXPECT_EQ(network_id_of_path(network_path("8056c2e21c1d3f2a")), "8056c2e21c1d3f2a");
  // The id holds "/", "?" and "=", so it comes back whole only if one function escapes exactly
  // what the other unescapes.
  EXPECT_EQ(network_id_of_path(network_path("../../peer?x=1")), "../../peer?x=1");
  EXPECT_EQ(network_id_of_path("network/"), std::nullopt);
  EXPECT_EQ(network_id_of_path("peer/8056c2e21c1d3f2a"), std::nullopt);
  // A "%" without two hex digits after it is kept as it stands instead of making the path invalid.
  EXPECT_EQ(network_id_of_path("network/ab%"), "ab%");
}

// Starts each test with the service online and an empty network list. Time is passed to the watch
// as an argument, so the tests step through polls from t0 without sleeping.
class PendingJoins : public ::testing::Test {
 protected:
  using Clock = PendingJoinWatch::Clock;
  // The watch gives up after four of these, which is 10 seconds here.
  static constexpr auto kPoll = std::chrono::milliseconds(2500);

  void SetUp() override {
    h.online(fixture_json("status.json"), Json::array());
    reset_desktop();
  }
  // The join dialog returned `id`: queued and pending.
  void joined(const std::string& id) { finish_join(h.ctx, "!!!JOIN" + id + "\n"); }
  // Emptying the queue of posts is what the watch takes as the join having been sent.
  void sent() { h.state().pending_posts.clear(); }
  std::vector<std::string> pending() { return h.ctx.pending_joins->value; }

  TrayHarness h;
  PendingJoinWatch watch{kPoll};
  Clock::time_point t0 = Clock::now();
};

TEST_F(PendingJoins, DroppedFourPollsAfterSendingWhenNeverListed) {
  joined("0123456789abcdef");
  // Still queued (service down): the clock has not started.
  EXPECT_TRUE(watch.check(h.ctx, t0).empty());
  // Sixty polls are 150 seconds, far over the limit, yet nothing is dropped while the post is
  // still queued.
  EXPECT_TRUE(watch.check(h.ctx, t0 + 60 * kPoll).empty());
  sent();
  const auto t1 = t0 + 61 * kPoll;
  // The first check that finds the queue empty starts the clock, so the limit counts from t1 and
  // not from t0.
  EXPECT_TRUE(watch.check(h.ctx, t1).empty());
  // Three polls after t1 is still inside the limit; the drop comes at four.
  EXPECT_TRUE(watch.check(h.ctx, t1 + 3 * kPoll).empty());
  EXPECT_EQ(pending(), std::vector<std::string>{"0123456789abcdef"});
  h.ctx.dirty->store(false);
  const auto messages = watch.check(h.ctx, t1 + 4 * kPoll);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(h.ctx.dirty->load());
  // After the drop the rebuilt menu must lose the grey placeholder for the id and fall back to the
  // line for an empty list.
  const auto lines = render(build_tray_menu(h.ctx));
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "0123456789abcdef (grey)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "(no networks joined) (grey)"), lines.end());
}

TEST_F(PendingJoins, ListedInTimeStaysUntilTheMenuTakesIt) {
  joined("0123456789abcdef");
  sent();
  EXPECT_TRUE(watch.check(h.ctx, t0).empty());
  // Borrows a complete network from the fixture and changes only its id to the one being joined.
  Json net = fixture_json("network.json")[0];
  net["id"] = "0123456789abcdef";
  h.state().cache["network"] = Json::array({net});
  // Listed: never dropped by the watch, however late the rebuild comes.
  EXPECT_TRUE(watch.check(h.ctx, t0 + 10 * kPoll).empty());
  EXPECT_EQ(pending(), std::vector<std::string>{"0123456789abcdef"});
  // Building the menu has a side effect: it takes ids that are now listed off the pending list.
  build_tray_menu(h.ctx);
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(watch.check(h.ctx, t0 + 20 * kPoll).empty());
}

TEST_F(PendingJoins, EachJoinHasItsOwnClock) {
  joined("0123456789abcdef");
  sent();
  // The result is ignored, but the call matters: it starts the first join's clock at t0.
  watch.check(h.ctx, t0);
  joined("fedcba9876543210");
  watch.check(h.ctx, t0 + 2 * kPoll);  // still queued
  sent();
  // The second join's clock starts here, at 3 polls, so it is due at 7; the first is due at 4.
  watch.check(h.ctx, t0 + 3 * kPoll);
  EXPECT_EQ(watch.check(h.ctx, t0 + 4 * kPoll).size(), 1u);
  EXPECT_EQ(pending(), std::vector<std::string>{"fedcba9876543210"});
  // At 6 polls the second join has waited only 3, so it stays.
  EXPECT_TRUE(watch.check(h.ctx, t0 + 6 * kPoll).empty());
  EXPECT_EQ(watch.check(h.ctx, t0 + 7 * kPoll).size(), 1u);
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace korvane::test
