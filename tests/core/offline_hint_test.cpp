/*
 * Checks the text a client gives for why the service can't be reached, compared whole in each
 * case. A broken local.conf or a missing token is reported without the answer depending on whether
 * the port is open; with both in order the port decides. Most tests write token and port straight
 * into the client's state, while the last one lets a failed sync find them in the environment.
 */
#include <gtest/gtest.h>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/service_env.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using test::ServiceEnv;

// Sets only what the hint depends on, so no sync has to run first. Port 0 stands for a port that
// is not known.
ServiceClient client_with(const std::string& token, uint16_t port) {
  ServiceClient client({"status"});
  detail::state_of(client).auth_token_field = token;
  detail::state_of(client).port = port;
  return client;
}

TEST(OfflineHint, InvalidLocalConfNamesTheFileFirst) {
  ServiceEnv env;
  // An empty file counts as broken too, and so does a complete document with text after it, as in
  // "{} x".
  for (const char* text : {"", "{", "{} x", "not json", "{\"settings\":}"}) {
    env.set_local_conf(text);
    EXPECT_EQ(client_with("tok", 9993).offline_hint(),
              "Korvane config is invalid JSON: " + env.service_dir() + "/local.conf")
        << "local.conf: " << text;
  }
}

TEST(OfflineHint, AnyValidOrUnreadableLocalConfIsPassedOver) {
  ServiceEnv env;
  // A document need not be an object to pass. The last text is not JSON either, but its stray byte
  // makes it unreadable rather than invalid, so the empty token is reported instead.
  for (const char* text : {"{}", "[]", "1", "\"x\"", "null", " {\"settings\": {}} \n", "\xff{}"}) {
    env.set_local_conf(text);
    EXPECT_EQ(client_with("", 9993).offline_hint(), "Korvane auth token not found") << "local.conf: " << text;
  }
}

TEST(OfflineHint, PortProbeDecidesBetweenNotListeningAndUnavailable) {
  ServiceEnv env;
  test::ListeningSocket listening;
  ASSERT_NE(listening.port(), 0);
  EXPECT_EQ(client_with("tok", listening.port()).offline_hint(), "Korvane system service unavailable");

  const uint16_t closed = test::closed_port();
  EXPECT_EQ(client_with("tok", closed).offline_hint(),
            "Korvane service not listening on 127.0.0.1:" + std::to_string(closed));
}

TEST(OfflineHint, NoPortMeansNoPortFile) {
  ServiceEnv env;
  EXPECT_EQ(client_with("tok", 0).offline_hint(), "Korvane port file not found");
}

// A UI reads the hint a refresh left behind and never probes itself: the text
// is the one worked out on the spot, in every case.
TEST(OfflineHint, KeptHintIsTheHintOfTheRefresh) {
  ServiceEnv env;
  test::ListeningSocket listening;
  ASSERT_NE(listening.port(), 0);
  const uint16_t closed = test::closed_port();
  const struct {
    const char* what;
    const char* local_conf;
    std::string token;
    uint16_t port;
  } cases[] = {
      {"bad config", "{", "tok", 9993},
      {"no token", "{}", "", 9993},
      {"no port", "{}", "tok", 0},
      {"listening", "{}", "tok", listening.port()},
      {"not listening", "{}", "tok", closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.set_local_conf(c.local_conf);
    ServiceClient client = client_with(c.token, c.port);
    // Worked out before the refresh, so it can't simply be the kept text read back.
    const std::string fresh = client.offline_hint();
    client.refresh_offline_hint();
    EXPECT_EQ(client.last_offline_hint(), fresh);
  }
}

// A refresh that finds no service keeps the hint, and a new hint is a change.
TEST(OfflineHint, FailedSyncKeepsTheHint) {
  ServiceEnv env;
  const uint16_t closed = test::closed_port();
  env.set_port(closed);
  env.set_service_token("tok");
  ServiceClient client({"status"});
  client.sync();
  ASSERT_FALSE(client.connected());
  EXPECT_EQ(detail::state_of(client).offline_hint_text,
            "Korvane service not listening on 127.0.0.1:" + std::to_string(closed));
  // The first sync set the hint and may have raised the flag; the second arrives at the same text,
  // so the count must stand still.
  const uint64_t raises = detail::state_of(client).dirty_raises;
  client.sync();
  EXPECT_EQ(detail::state_of(client).dirty_raises, raises);
}

}  // namespace
}  // namespace korvane
