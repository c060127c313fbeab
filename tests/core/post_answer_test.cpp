// A setting's POST is answered with the network's new state: the cache takes
// it at once, and the next poll of the list still has the last word.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/service_env.h"

namespace korvane {
namespace {

using test::LoopbackService;
using test::service_fixture_json;
using test::ServiceEnv;

const std::string kId = "8056c2e21c1d3f2a";

Json fixture_network(const std::string& id) {
  for (const Json& n : service_fixture_json("network.json")) {
    if (n.at("id") == id) return n;
  }
  return nullptr;
}

class PostAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.on_json("/status", service_fixture_json("status.json").dump());
    list_answers(service_fixture_json("network.json"));
    env.set_port(service.port());
    env.set_service_token("secret-token\n");
    client.sync();
    ASSERT_TRUE(client.connected());
  }

  void list_answers(const Json& list) { service.on_json("/network", list.dump()); }
  void post_answers(int status, const std::string& body) {
    service.on("POST", "/network/" + kId, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  Json cached_list() { return detail::state_of(client).cache["network"]; }
  uint64_t raises() const { return detail::state_of(client).dirty_raises; }

  ServiceEnv env;
  LoopbackService service;
  ServiceClient client{{"status", "network"}};
};

TEST_F(PostAnswerTest, TheAnswerReplacesItsNetworkAtOnceAndOnlyIt) {
  Json changed = fixture_network(kId);
  changed["allowDNS"] = !changed.value("allowDNS", false);
  post_answers(200, changed.dump());
  Json expected = cached_list();
  for (Json& n : expected) {
    if (n["id"] == kId) n = changed;
  }
  client.queue_post("network/" + kId, R"({ "allowDNS": true })");
  ASSERT_TRUE(client.do_posts());
  EXPECT_EQ(cached_list(), expected);
  EXPECT_NE(client.element_hashes("network"), nullptr);

  // The service's list agrees: the poll is no change, so a UI rebuilds once.
  list_answers(expected);
  const uint64_t before = raises();
  client.sync();
  EXPECT_EQ(raises(), before);
  EXPECT_EQ(cached_list(), expected);
}

// Only a send whose every answer is already in the cache lets the poll wait;
// anything the service may have done beyond its answer is polled at once.
TEST_F(PostAnswerTest, TheSendSaysWhetherItsAnswersAreAlreadyShown) {
  Json changed = fixture_network(kId);
  changed["allowDNS"] = !changed.value("allowDNS", false);
  service.on("DELETE", "/network/" + kId, [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  const struct {
    const char* what;
    int status;
    std::string answer;
    bool with_delete;
    SendOutcome outcome;
  } cases[] = {
      {"a setting's new state", 200, changed.dump(), false, SendOutcome::shown},
      {"the same state again", 200, changed.dump(), false, SendOutcome::answered},
      {"a setting and a leave", 200, fixture_network(kId).dump(), true, SendOutcome::answered},
      {"an answer that is not the network", 200, "[]", false, SendOutcome::answered},
      {"a refusal", 500, "", false, SendOutcome::answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    post_answers(c.status, c.answer);
    client.queue_post("network/" + kId, R"({ "allowDNS": true })");
    if (c.with_delete) client.queue_delete("network/" + kId);
    EXPECT_EQ(client.send_queued(), c.outcome);
    client.take_failed_requests();
  }
  EXPECT_EQ(client.send_queued(), SendOutcome::nothing);  // nothing queued

  service.stop();
  client.queue_post("network/" + kId, R"({ "allowDNS": true })");
  EXPECT_EQ(client.send_queued(), SendOutcome::nothing);  // kept for the next try
  EXPECT_EQ(client.queued_post_paths(), std::vector<std::string>{"network/" + kId});
}

// An answer about something else, or that is not a network, leaves the cache.
TEST_F(PostAnswerTest, AnswersThatAreNotThisNetworksStateAreIgnored) {
  Json other = fixture_network("3f5a9c2e71d04b68");
  other["allowDNS"] = true;
  Json unknown = fixture_network(kId);
  unknown["id"] = "0123456789abcdef";
  Json no_id = fixture_network(kId);
  no_id.erase("id");
  no_id["allowDNS"] = true;
  const struct {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"another network's state", 200, other.dump()},
      {"a network not in the list", 200, unknown.dump()},
      {"no id", 200, no_id.dump()},
      {"not an object", 200, "[1, 2]"},
      {"not JSON", 200, "{\"id\": "},
      {"an error", 500, fixture_network(kId).dump()},
  };
  const Json cached = cached_list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    post_answers(c.status, c.body);
    client.queue_post("network/" + kId, R"({ "allowDNS": true })");
    client.do_posts();
    EXPECT_EQ(cached_list(), cached);
    client.take_failed_requests();
  }
}

// The service did not take the setting after all: its list wins over the
// answer, and that is a change again.
TEST_F(PostAnswerTest, ALaterPollWins) {
  const Json listed = cached_list();
  Json changed = fixture_network(kId);
  changed["allowDNS"] = !changed.value("allowDNS", false);
  post_answers(200, changed.dump());
  client.queue_post("network/" + kId, R"({ "allowDNS": true })");
  ASSERT_TRUE(client.do_posts());
  ASSERT_NE(cached_list(), listed);

  const uint64_t before = raises();
  client.sync();
  EXPECT_EQ(cached_list(), listed);
  EXPECT_GT(raises(), before);
}

}  // namespace
}  // namespace korvane
