/*
 * Runs ServiceClient's sync and do_posts against a real loopback HTTP server. The fixture writes
 * the port and token files from which the client discovers the service, so a new client holds no
 * connection until its first call. Tests then swap the server's answers, stop it or change the
 * files between calls, and check the cache, the connection state, the dirty flag and the log of
 * requests received. A first sync raises dirty, so tests clear the flag before the step they want
 * to observe.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/service_env.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using test::LoopbackService;
using test::service_fixture;
using test::service_fixture_json;
using test::ServiceEnv;

// The service's files point at a real loopback server answering the fixtures.
class SyncTest : public ::testing::Test {
 protected:
  // The token is written with a trailing newline, as a text file often has; the requests must
  // carry it without one.
  void SetUp() override {
    service.on_json("/status", service_fixture("status.json"));
    service.on_json("/network", service_fixture("network.json"));
    env.set_port(service.port());
    env.set_service_token("secret-token\n");
  }

  // Request lines from index `first` on. The clamp makes a start beyond the log give an empty list
  // instead of an invalid iterator: with 6 lines, 2 gives the last four and 9 gives none.
  std::vector<std::string> seen_since(size_t first) const {
    const auto all = service.seen_lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }

  // Declared before the server so that it is destroyed after it; the temporary files outlast the
  // last request.
  ServiceEnv env;
  LoopbackService service;
};

TEST_F(SyncTest, FirstSyncDiscoversPollsAndCaches) {
  ServiceClient client({"status", "network"});
  client.sync();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(detail::state_of(client).base_url, "http://127.0.0.1:" + std::to_string(service.port()) + "/");
  EXPECT_EQ(detail::state_of(client).cache["status"], service_fixture_json("status.json"));
  EXPECT_EQ(detail::state_of(client).cache["network"], service_fixture_json("network.json"));
  EXPECT_EQ(detail::state_of(client).cache["saved_networks"], Json::object());
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  // One request for each key given to the constructor, in that order. Discovery itself sends
  // nothing to the service.
  EXPECT_EQ(service.seen_lines(), (std::vector<std::string>{"GET /status", "GET /network"}));
  for (const auto& r : service.seen()) EXPECT_EQ(r.auth, "secret-token");
}

TEST_F(SyncTest, OnlyVisibleChangesRaiseDirty) {
  ServiceClient client({"status", "network"});
  client.sync();
  detail::state_of(client).dirty->store(false);

  Json status = service_fixture_json("status.json");
  Json networks = service_fixture_json("network.json");
  // "clock" and "netconfRevision" move without anything a user would see, so the sync must neither
  // raise dirty nor replace the cached answer.
  status["clock"] = 1765879299999;
  networks[0]["netconfRevision"] = 42;
  service.on_json("/status", status.dump());
  service.on_json("/network", networks.dump());
  client.sync();
  EXPECT_FALSE(detail::state_of(client).dirty->load());
  EXPECT_EQ(detail::state_of(client).cache["network"][0]["netconfRevision"],
            41);  // the cache keeps the last real change

  // `networks` still carries revision 42 from above. Once a visible field changes, the whole
  // answer replaces the cached one, so the cache goes from 41 to 42 here too.
  networks[0]["allowDNS"] = true;
  service.on_json("/network", networks.dump());
  client.sync();
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_EQ(detail::state_of(client).cache["network"], networks);
}

TEST_F(SyncTest, UnparsableAnswerIsCachedAsNull) {
  ServiceClient client({"status", "network"});
  client.sync();
  // Sent with status 200: the service did answer, so the client stays online although the body is
  // no JSON. The null replaces the earlier good answer, and networks() must cope with it.
  service.on_json("/network", "<html>oops</html>");
  detail::state_of(client).dirty->store(false);
  client.sync();
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_TRUE(detail::state_of(client).cache["network"].is_null());
  EXPECT_TRUE(client.networks().empty());
  EXPECT_TRUE(detail::state_of(client).online);
}

TEST_F(SyncTest, QueuedPostsGoBeforeDeletesEachInOrder) {
  ServiceClient client({"status", "network"});
  client.sync();
  detail::state_of(client).dirty->store(false);
  // The log already holds the first sync's two requests, so before + 1 below is the index of the
  // second POST.
  const size_t before = service.seen().size();
  // Queued alternately, so the order of arrival shows that the posts are sent first and that each
  // queue keeps its own order.
  client.queue_delete("network/1111111111111111");
  client.queue_post("network/2222222222222222", "{}");
  client.queue_delete("network/3333333333333333");
  client.queue_post("network/4444444444444444", R"({ "allowDNS": true })");

  EXPECT_TRUE(client.do_posts());
  EXPECT_EQ(seen_since(before), (std::vector<std::string>{
                                    "POST /network/2222222222222222",
                                    "POST /network/4444444444444444",
                                    "DELETE /network/1111111111111111",
                                    "DELETE /network/3333333333333333",
                                }));
  EXPECT_EQ(service.seen().back().auth, "secret-token");
  // The inner spaces survive, which shows that the body goes out as queued and isn't parsed and
  // written again.
  EXPECT_EQ(service.seen()[before + 1].body, R"({ "allowDNS": true })");
  EXPECT_TRUE(detail::state_of(client).pending_posts.empty());
  EXPECT_TRUE(detail::state_of(client).pending_deletes.empty());
  EXPECT_TRUE(detail::state_of(client).dirty->load());

  // With both queues empty, do_posts reports that nothing was sent and leaves dirty alone.
  detail::state_of(client).dirty->store(false);
  EXPECT_FALSE(client.do_posts());
  EXPECT_FALSE(detail::state_of(client).dirty->load());
}

TEST_F(SyncTest, PostQueuedWithoutCredentialsIsSentOnceTheyAppear) {
  // SetUp wrote this token, so it has to go before the client looks for it.
  std::filesystem::remove(env.service_dir() + "/authtoken.secret");
  ServiceClient client({"status", "network"});
  detail::state_of(client).escalation_budget = 0;  // no prompt in this test
  client.queue_post("network/8056c2e21c1d3f2a", "{}");
  EXPECT_FALSE(client.do_posts());
  EXPECT_EQ(detail::state_of(client).pending_posts.size(), 1u);
  EXPECT_TRUE(service.seen().empty());

  env.set_service_token("secret-token");
  // No sync has run, so do_posts must discover the port and the new token by itself, then send the
  // post kept from the failed attempt.
  EXPECT_TRUE(client.do_posts());
  EXPECT_EQ(service.seen_lines(), std::vector<std::string>{"POST /network/8056c2e21c1d3f2a"});
  EXPECT_TRUE(detail::state_of(client).pending_posts.empty());
}

TEST_F(SyncTest, UnreachableServiceLeavesTheCacheAndGoesOffline) {
  ServiceClient client({"status", "network"});
  client.sync();
  // A copy taken while the service still answers, to compare with after the failed sync.
  const Json cached = detail::state_of(client).cache;
  service.stop();
  client.sync();
  EXPECT_FALSE(detail::state_of(client).online);
  EXPECT_FALSE(client.connected());
  // A failed connection says nothing about the token, so the credentials stay; a 401 or 403 clears
  // them, as the rejection tests below show.
  EXPECT_TRUE(client.has_credentials());
  EXPECT_EQ(detail::state_of(client).cache, cached);
}

// Going away and coming back with the same answers still changes what a UI shows.
TEST_F(SyncTest, ConnectedStateChangesRaiseDirty) {
  ServiceClient client({"status", "network"});
  client.sync();
  detail::state_of(client).dirty->store(false);
  // Same answers and same connection state, so this sync has nothing to report.
  client.sync();
  EXPECT_FALSE(detail::state_of(client).dirty->load());

  // The port file keeps naming this port, so the second server must take the same one for the
  // client to find it.
  const uint16_t port = service.port();
  service.stop();
  client.sync();
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_FALSE(client.connected());

  detail::state_of(client).dirty->store(false);
  client.sync();
  EXPECT_FALSE(detail::state_of(client).dirty->load());  // still offline: nothing new

  LoopbackService again(port);
  // Binding fails if something else took the port meanwhile; the test stops here then, as the
  // checks below would mean nothing.
  ASSERT_TRUE(again.running());
  // A new server knows no paths and would answer 404. The bodies equal the cached ones, so only
  // the return to connected can raise dirty.
  again.on_json("/status", service_fixture("status.json"));
  again.on_json("/network", service_fixture("network.json"));
  client.sync();
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(detail::state_of(client).dirty->load());
}

TEST_F(SyncTest, RejectedTokenForcesRediscoveryThenIsReportedAsHopeless) {
  // Replaces the handler from SetUp, so each poll of "status" is refused from the first on.
  service.on_json("/status", "{}", 401);
  ServiceClient client({"status", "network"});
  client.sync();  // budget 2 → 1 by the discovery; the rejection clears the credentials
  EXPECT_EQ(detail::state_of(client).escalation_budget, 1);
  EXPECT_EQ(client.auth_token(), "");
  EXPECT_EQ(client.http_port(), 0);
  EXPECT_FALSE(detail::state_of(client).online);
  // "network" was still asked for, and answered at once without a request.
  EXPECT_EQ(service.seen_lines(), std::vector<std::string>{"GET /status"});

  // Rediscovery finds the same token in the service's file; refused once
  // more, nothing better can be found: the caller hears it, with a change to
  // wake it, and the answer stays while nothing else happens.
  EXPECT_FALSE(client.token_refused_again());
  detail::state_of(client).dirty->store(false);
  client.sync();
  EXPECT_TRUE(client.token_refused_again());
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_FALSE(client.connected());
}

TEST_F(SyncTest, RejectionForcesRediscoveryWhateverTheBudget) {
  service.on_json("/status", "{}", 403);
  ServiceClient client({"status"});
  // The first discovery takes the budget from 0 to -1. The next sync must still look for
  // credentials again, since the rejection cleared them.
  detail::state_of(client).escalation_budget = 0;
  client.sync();
  EXPECT_EQ(client.auth_token(), "");
  EXPECT_EQ(detail::state_of(client).escalation_budget, -1);

  // Unlike the test above, rediscovery finds a different token here, so the client recovers
  // instead of reporting it as refused again.
  env.set_service_token("other-token");
  service.on_json("/status", service_fixture("status.json"));
  client.sync();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.auth_token(), "other-token");
  // One refused request and one accepted, as "status" is the only key polled. The token was
  // readable in the service's file both times, so pkexec was never run.
  EXPECT_EQ(service.seen().size(), 2u);
  EXPECT_TRUE(env.elevation_calls().empty());
}

TEST_F(SyncTest, SavedNetworksFollowIntoTheCache) {
  ServiceClient client({"status", "network"});
  // Saved before the first sync, so the entry must survive the cache being filled from the
  // service's answers.
  client.remember_network("8056c2e21c1d3f2a", "home-lab", "{}");
  client.sync();
  EXPECT_EQ(detail::state_of(client).cache["saved_networks"], detail::state_of(client).saved_network_map);
  EXPECT_EQ(client.get({"saved_networks"}), nullptr);  // an object: key-path reads end on values only
}

}  // namespace
}  // namespace korvane
