// The client against a service that restarts, changes its token, fails or
// answers hostile documents.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/service_env.h"

namespace korvane {
namespace {

using test::LoopbackService;
using test::read_text;
using test::service_fixture;
using test::ServiceEnv;
using Method = FailedRequest::Method;

// A service that accepts one token only and answers 401 to any other.
class BadDaysTest : public ::testing::Test {
 protected:
  // The port is passed on here, once service is up, so that a client's first sync can find the
  // loopback service. Tests add the token files themselves, because which token lies where is what
  // they vary.
  void SetUp() override {
    answer_with_token("/status", service_fixture("status.json"));
    answer_with_token("/network", service_fixture("network.json"));
    env.set_port(service.port());
  }

  // The handler holds its own copy of body but reads accepted through this at request time.
  // Assigning accepted in the middle of a test therefore changes the token on paths already
  // registered, with no need to register them again.
  void answer_with_token(const std::string& path, const std::string& body) {
    service.on("GET", path, [this, body](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-OD7-Auth") != accepted) {
        res.status = 401;
        return;
      }
      res.set_content(body, "application/json");
    });
  }

  // Compared as a whole string with the request header, so it must hold the bare token without a
  // line end. It is declared before service and so destroyed after it, which keeps it valid for
  // handlers that refer to it.
  std::string accepted = "new-token";
  ServiceEnv env;
  LoopbackService service;
};

TEST_F(BadDaysTest, OnlyUnauthorisedAndForbiddenRejectTheToken) {
  env.set_service_token("new-token");
  for (const int status : {500, 503, 404, 400, 302}) {
    ServiceClient client({"status", "network"});
    client.sync();
    ASSERT_TRUE(client.connected());
    // Both paths fail, so the client gets no good answer from either. The two syncs that follow
    // show that even a repeated failure of this kind takes the client offline without costing it
    // the token or the port.
    service.on_json("/status", "{}", status);
    service.on_json("/network", "{}", status);
    client.sync();
    client.sync();
    EXPECT_FALSE(client.connected()) << status;
    EXPECT_EQ(client.auth_token(), "new-token") << status;
    EXPECT_EQ(client.http_port(), service.port()) << status;
    // Puts the token check back on both paths, because the next round builds a new client that
    // must connect on its first sync.
    answer_with_token("/status", service_fixture("status.json"));
    answer_with_token("/network", service_fixture("network.json"));
  }
  for (const int status : {401, 403}) {
    ServiceClient client({"status", "network"});
    client.sync();
    // Here /network goes on answering normally: a refusal on /status alone, in a single sync, is
    // enough to drop the token. The port goes back to 0 with it, so both have to be discovered
    // again.
    service.on_json("/status", "{}", status);
    client.sync();
    EXPECT_EQ(client.auth_token(), "") << status;
    EXPECT_EQ(client.http_port(), 0) << status;
    answer_with_token("/status", service_fixture("status.json"));
  }
}

// The second run of a demo with the same HOME: the copy from the first run is stale.
TEST_F(BadDaysTest, StaleCopyIsReplacedByTheServicesOwnToken) {
  env.set_user_token("old-token");
  // The trailing line break is trimmed on reading, so the client ends up with "new-token" both in
  // memory and in the user's copy.
  env.set_service_token("new-token\n");
  ServiceClient client({"status", "network"});
  client.sync();  // the copy is tried first and refused
  EXPECT_FALSE(client.connected());
  client.sync();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.auth_token(), "new-token");
  EXPECT_EQ(read_text(env.user_token_path()), "new-token");
  EXPECT_TRUE(env.elevation_calls().empty());
}

// The service's token is readable only with administrator rights: the one
// prompt runs after the rejection and its copy replaces the stale one.
TEST_F(BadDaysTest, StaleCopyWithAnUnreadableServiceTokenAsksForThePasswordOnce) {
  env.set_user_token("old-token");
  // No service token is set here, so the new value can come only through an elevation call.
  env.set_elevated_copy("new-token");
  ServiceClient client({"status", "network"});
  client.sync();
  EXPECT_TRUE(env.elevation_calls().empty());  // the first discovery found the copy
  client.sync();
  EXPECT_EQ(env.elevation_calls().size(), 1u);
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.auth_token(), "new-token");

  // A later change of the token finds nothing new and no second prompt: offline, alive.
  accepted = "newest-token";
  client.sync();
  // With the sync above, these make four after the change. The elevation count must still be 1 at
  // the end, so repeated refusals do not lead to repeated prompts.
  for (int i = 0; i < 3; ++i) client.sync();
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.offline_hint(), "Korvane auth token not found");
  EXPECT_EQ(env.elevation_calls().size(), 1u);
}

TEST_F(BadDaysTest, OnlyATokenRefusedAgainAfterRediscoveryIsReportedAsHopeless) {
  accepted = "nothing-matches";
  env.set_user_token("old-token");
  env.set_service_token("new-token");
  ServiceClient client({"status", "network"});
  client.sync();  // old-token refused
  client.sync();  // new-token from the service's file, refused
  // The copy was replaced although the service refused new-token too, so writing it does not wait
  // for the token to be accepted.
  EXPECT_EQ(read_text(env.user_token_path()), "new-token");
  EXPECT_EQ(client.auth_token(), "");
  // Two refusals so far, but of two different tokens. The flag needs the same token to be refused
  // again after a new discovery, which the third sync brings about.
  EXPECT_FALSE(client.token_refused_again());
  client.sync();  // new-token once more
  EXPECT_TRUE(client.token_refused_again());
}

TEST_F(BadDaysTest, TokenWithALineBreakOrControlCharactersIsNoToken) {
  // The explicit length 9 keeps the null character inside the string (3 + 1 + 5 characters);
  // without it the string would end at "new", which has no control character and would test
  // nothing.
  for (const std::string& bad :
       std::vector<std::string>{"new-token\r\nX-Injected: 1", "new\ttoken", std::string("new\0token", 9), "tok\x7f"}) {
    env.set_service_token(bad);
    env.set_user_token(bad);
    ServiceClient client({"status"});
    // Rules out the password prompt, leaving the two files as sources, and both hold the bad
    // value.
    detail::state_of(client).escalation_budget = 0;
    client.sync();
    EXPECT_EQ(client.auth_token(), "");
    EXPECT_FALSE(client.connected());
  }
  // No request went out in any round, so a bad token is dropped before it can become a header
  // value, where a line break would start a second header.
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(BadDaysTest, DeeplyNestedAnswerIsNotJson) {
  env.set_service_token("new-token");
  ServiceClient client({"status", "network"});
  client.sync();
  // The brackets balance, so this is well-formed JSON, 100000 levels deep. A parser that recurses
  // per level could exhaust the stack on it, so the client has to refuse it by depth.
  answer_with_token("/network", std::string(100000, '[') + std::string(100000, ']'));
  client.sync();
  // An unusable document empties its own cache entry and does not count as the service being away.
  EXPECT_TRUE(detail::state_of(client).online);
  EXPECT_TRUE(detail::state_of(client).cache["network"].is_null());
  EXPECT_TRUE(client.networks().empty());
  EXPECT_EQ(client.http_get_json("network"), std::nullopt);
}

class QueuedRequestsTest : public BadDaysTest {
 protected:
  // The base SetUp must run first, since the sync needs its handlers and port. The flag is cleared
  // last because the tests read dirty as the effect of do_posts alone.
  void SetUp() override {
    BadDaysTest::SetUp();
    env.set_service_token("new-token");
    client.sync();
    ASSERT_TRUE(client.connected());
    detail::state_of(client).dirty->store(false);
  }
  // Built before SetUp runs, thus before port and token are set, which works because discovery
  // happens in sync.
  ServiceClient client{{"status", "network"}};
};

TEST_F(QueuedRequestsTest, UnansweredRequestsStayQueuedAndGoOutWhenTheServiceIsBack) {
  // Kept so that the second service can listen where the client still expects the first.
  const uint16_t port = service.port();
  service.stop();
  client.queue_post("network/8056c2e21c1d3f2a", "{}");
  client.queue_delete("network/3f5a9c2e71d04b68");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(client.do_posts());
  EXPECT_EQ(detail::state_of(client).pending_posts.size(), 1u);
  EXPECT_EQ(detail::state_of(client).pending_deletes.size(), 1u);
  EXPECT_TRUE(client.take_failed_requests().empty());
  EXPECT_FALSE(detail::state_of(client).dirty->load());

  client.queue_post("network/1111111111111111", "{}");  // queued meanwhile: goes after the older one
  LoopbackService again(port);
  ASSERT_TRUE(again.running());
  const auto ok = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
  again.on("POST", "/network/8056c2e21c1d3f2a", ok);
  again.on("POST", "/network/1111111111111111", ok);
  again.on("DELETE", "/network/3f5a9c2e71d04b68", ok);
  EXPECT_TRUE(client.do_posts());
  // Posts go out before deletes, each kind in queue order: the second post was queued after the
  // delete and yet precedes it. Nothing is sent twice.
  EXPECT_EQ(again.seen_lines(),
            (std::vector<std::string>{"POST /network/8056c2e21c1d3f2a", "POST /network/1111111111111111",
                                      "DELETE /network/3f5a9c2e71d04b68"}));
  EXPECT_TRUE(detail::state_of(client).pending_posts.empty());
  EXPECT_TRUE(client.take_failed_requests().empty());
}

TEST_F(QueuedRequestsTest, RejectedWithATokenRefusalStaysQueued) {
  service.on("POST", "/network/8056c2e21c1d3f2a",
             [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  client.queue_post("network/8056c2e21c1d3f2a", "{}");
  // A 401 counts as a problem with the token, not with the request, so it is treated like no
  // answer: the post is kept and not reported.
  EXPECT_FALSE(client.do_posts());
  EXPECT_EQ(detail::state_of(client).pending_posts.size(), 1u);
  EXPECT_TRUE(client.take_failed_requests().empty());
}

TEST_F(QueuedRequestsTest, UnsentAfterTheRetryWindowIsReported) {
  detail::state_of(client).retry_window = std::chrono::milliseconds(150);
  service.stop();
  client.queue_post("network/8056c2e21c1d3f2a", R"({ "allowDNS": true })");
  client.queue_delete("network/3f5a9c2e71d04b68");
  EXPECT_FALSE(client.do_posts());
  // 200 ms outlasts the 150 ms window, so the next call gives up on both requests instead of
  // keeping them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // True although nothing was sent: dropping expired requests counts as a result too. In the
  // reports, status 0 stands for no answer.
  EXPECT_TRUE(client.do_posts());
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_TRUE(detail::state_of(client).pending_posts.empty());
  EXPECT_TRUE(detail::state_of(client).pending_deletes.empty());
  EXPECT_EQ(client.take_failed_requests(),
            (std::vector<FailedRequest>{{Method::Post, "network/8056c2e21c1d3f2a", R"({ "allowDNS": true })", 0},
                                        {Method::Delete, "network/3f5a9c2e71d04b68", "", 0}}));
  EXPECT_TRUE(client.take_failed_requests().empty());
}

TEST_F(QueuedRequestsTest, UnsentWithoutCredentialsIsReportedToo) {
  detail::state_of(client).retry_window = std::chrono::milliseconds(100);
  // Token, port, both files and the prompt all have to go, or do_posts could find credentials
  // again.
  detail::state_of(client).auth_token_field.clear();
  detail::state_of(client).port = 0;
  std::filesystem::remove(env.service_dir() + "/authtoken.secret");
  std::filesystem::remove(env.user_token_path());
  detail::state_of(client).escalation_budget = 0;
  client.queue_post("network/8056c2e21c1d3f2a", "{}");
  EXPECT_FALSE(client.do_posts());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Unlike the case with a stopped service, the call returns false even when it drops the request.
  // The news travels through dirty and the failed list, so a caller must not rely on the return
  // value alone.
  EXPECT_FALSE(client.do_posts());
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_EQ(client.take_failed_requests(),
            (std::vector<FailedRequest>{{Method::Post, "network/8056c2e21c1d3f2a", "{}", 0}}));
}

TEST_F(QueuedRequestsTest, OtherErrorStatusesAreReportedAtOnce) {
  service.on("POST", "/network/8056c2e21c1d3f2a",
             [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  service.on("DELETE", "/network/3f5a9c2e71d04b68",
             [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  service.on("POST", "/network/1111111111111111",
             [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  client.queue_post("network/8056c2e21c1d3f2a", "{}");
  client.queue_post("network/1111111111111111", "{}");
  client.queue_delete("network/3f5a9c2e71d04b68");
  // One call settles all three: the 500 on the first post does not hold up the second, and neither
  // failure waits for the retry window. The post answered with 200 leaves no report, while a 404
  // on a delete is reported as a failure.
  EXPECT_TRUE(client.do_posts());
  EXPECT_TRUE(detail::state_of(client).dirty->load());
  EXPECT_TRUE(detail::state_of(client).pending_posts.empty());
  EXPECT_EQ(client.take_failed_requests(),
            (std::vector<FailedRequest>{{Method::Post, "network/8056c2e21c1d3f2a", "{}", 500},
                                        {Method::Delete, "network/3f5a9c2e71d04b68", "", 404}}));
}

}  // namespace
}  // namespace korvane
