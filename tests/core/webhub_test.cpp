/*
 * Checks how a client works out the webhub's host and port, and whether it can reach a hub on this
 * machine. Each test sets up the possible sources: a local.conf in a ServiceEnv, an HTTP answer
 * from a LoopbackService, and a cached "status" document written straight into the client's
 * internal state. The client is then asked for the result. The reachability tests add a real
 * listening socket, so the answer depends on an actual connection.
 */
#include <gtest/gtest.h>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/service_env.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using test::ListeningSocket;
using test::LoopbackService;
using test::ServiceEnv;

// A client already connected to `service`.
ServiceClient client_for(const LoopbackService& service) {
  ServiceClient client({"status"});
  // The token, port and base address are filled in by hand, taking the place of a connection step,
  // so requests go straight to the loopback service.
  detail::state_of(client).auth_token_field = "tok";
  detail::state_of(client).port = service.port();
  detail::state_of(client).base_url = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
  return client;
}

Json status_with_settings(Json settings) { return {{"address", "a1b2c3d4e5"}, {"config", {{"settings", settings}}}}; }

TEST(WebhubHost, FromLocalConfUnlessMissingBlankOrOverlay) {
  ServiceEnv env;
  // The value is trimmed and the overlay keyword matched in any case. Blank text, a value that is
  // not a string, or one outside "settings" falls back to loopback.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "127.0.0.1"},
      {R"({"settings":{"webhubBind":"10.1.2.3"}})", "10.1.2.3"},
      {R"({"settings":{"webhubBind":" 10.1.2.3\n"}})", "10.1.2.3"},
      {R"({"settings":{"webhubBind":"  Overlay "}})", "127.0.0.1"},
      {R"({"settings":{"webhubBind":"OVERLAY"}})", "127.0.0.1"},
      {R"({"settings":{"webhubBind":"  "}})", "127.0.0.1"},
      {R"({"settings":{"webhubBind":7}})", "127.0.0.1"},
      {R"({"settings":"10.1.2.3"})", "127.0.0.1"},
      {R"({"webhubBind":"10.1.2.3"})", "127.0.0.1"},
      {R"({"settings":{"webhubBind":"10.1.2.3"})", "127.0.0.1"},  // not JSON
  };
  for (const auto& [conf, host] : cases) {
    // The environment is shared by all rows, so the file of the row before has to go, or the
    // missing-file case would read it.
    std::filesystem::remove(env.service_dir() + "/local.conf");
    if (conf) env.set_local_conf(*conf);
    const ServiceClient client({"status"});
    EXPECT_EQ(client.webhub_host(), host) << conf.value_or("<missing>");
  }
}

// The sources stand in order of precedence: the service's answer, the cached primaryPort,
// local.conf, and last the API port.
struct PortCase {
  const char* name;
  std::optional<std::string> webrtc_answer;  // 200 body of "/app/api/webrtc-config", else 404
  Json cached_settings;                      // status → config → settings
  std::optional<std::string> local_conf;
  std::optional<uint16_t> expected;  // nullopt: the client's own API port
};

TEST(WebhubPort, FirstSourceThatGivesAPortWins) {
  // A number too large for a port keeps its low 16 bits: 70000 - 65536 = 4464. Negative numbers,
  // fractions and text are skipped, and the next source is asked.
  const std::vector<PortCase> cases = {
      {"answer_first", R"({"webhubPort":9999})", {{"primaryPort", 9993}}, R"({"settings":{"webhubPort":9000}})", 9999},
      {"low_16_bits", R"({"webhubPort":70000})", Json::object(), std::nullopt, 4464},
      {"not_200", std::nullopt, {{"primaryPort", 9993}}, R"({"settings":{"webhubPort":9000}})", 9993},
      {"negative_skipped", R"({"webhubPort":-5})", {{"primaryPort", 9993}}, std::nullopt, 9993},
      {"fraction_skipped", R"({"webhubPort":9994.5})", {{"primaryPort", 9993}}, std::nullopt, 9993},
      {"non_json_answer", "port 9999", {{"primaryPort", 9993}}, std::nullopt, 9993},
      {"local_conf", R"({})", {{"primaryPort", "9993"}}, R"({"settings":{"webhubPort":9000}})", 9000},
      {"local_conf_text_ignored", std::nullopt, Json::object(), R"({"settings":{"webhubPort":"9000"}})", std::nullopt},
      {"api_port_last", std::nullopt, Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ServiceEnv env;
    LoopbackService service;
    // Without a registered answer the service replies 404, which is how a row leaves this source
    // out.
    if (c.webrtc_answer) service.on_json("/app/api/webrtc-config", *c.webrtc_answer);
    if (c.local_conf) env.set_local_conf(*c.local_conf);
    ServiceClient client = client_for(service);
    detail::state_of(client).cache["status"] = status_with_settings(c.cached_settings);
    // The service's port is known only at run time, so the table marks it with nullopt.
    EXPECT_EQ(client.webhub_port(), c.expected.value_or(service.port())) << c.name;
  }
}

TEST(WebhubPort, CachedPrimaryPortNeedsEveryObjectOnTheWay) {
  ServiceEnv env;
  LoopbackService service;
  ServiceClient client = client_for(service);
  // Here primaryPort sits directly under "config", one level too high, so it is ignored and the
  // API port is used.
  detail::state_of(client).cache["status"] = {{"config", {{"primaryPort", 1234}}}};
  EXPECT_EQ(client.webhub_port(), service.port());
  detail::state_of(client).cache["status"] = {{"config", {{"settings", {{"primaryPort", 1234}}}}}};
  EXPECT_EQ(client.webhub_port(), 1234);
}

TEST(WebhubPort, ZeroOnlyWithoutAnySource) {
  ServiceEnv env;
  EXPECT_EQ(ServiceClient({"status"}).webhub_port(), 0);
}

TEST(WebhubReachable, TriesLoopbackThenTheServicesOwnAddresses) {
  ServiceEnv env;
  ListeningSocket hub("127.0.0.2");
  if (hub.port() == 0) GTEST_SKIP() << "cannot listen on 127.0.0.2";
  LoopbackService service;
  service.on_json("/app/api/webrtc-config", R"({"webhubPort":)" + std::to_string(hub.port()) + "}");
  ServiceClient client = client_for(service);

  detail::state_of(client).cache["status"] = status_with_settings(
      {{"listeningOn", {"fd00::7/9993", 5, "  /x", "127.0.0.1/9993"}}});
  EXPECT_FALSE(client.local_webhub_reachable());

  // The address is the trimmed text before the slash. The 9993 after it is not used; the port
  // tried is the hub's, from the service's answer.
  detail::state_of(client).cache["status"] = status_with_settings(
      {{"listeningOn", {"127.0.0.1/9993", " 127.0.0.2 /9993"}}});
  EXPECT_TRUE(client.local_webhub_reachable());

  detail::state_of(client).cache["status"] = status_with_settings({{"webhubBind", "127.0.0.2"}});
  EXPECT_TRUE(client.local_webhub_reachable());

  // The keyword check on the cached value is exact, so "Overlay" is tried (and does not parse).
  detail::state_of(client).cache["status"] = status_with_settings(
      {{"webhubBind", "Overlay"}, {"listeningOn", {"127.0.0.1"}}});
  EXPECT_FALSE(client.local_webhub_reachable());
}

TEST(WebhubReachable, LoopbackHubIsFoundWithoutAnyCachedStatus) {
  ServiceEnv env;
  ListeningSocket hub;
  env.set_local_conf(R"({"settings":{"webhubPort":)" + std::to_string(hub.port()) + "}}");
  ServiceClient client({"status"});
  EXPECT_TRUE(client.local_webhub_reachable());
  // The same client must change its answer once the socket is gone, so an earlier success may not
  // be remembered.
  hub.close();
  EXPECT_FALSE(client.local_webhub_reachable());
}

}  // namespace
}  // namespace korvane
