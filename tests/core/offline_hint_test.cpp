#include <gtest/gtest.h>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/service_env.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using test::ServiceEnv;

ServiceClient client_with(const std::string& token, uint16_t port) {
  ServiceClient client({"status"});
  detail::state_of(client).auth_token_field = token;
  detail::state_of(client).port = port;
  return client;
}

TEST(OfflineHint, InvalidLocalConfNamesTheFileFirst) {
  ServiceEnv env;
  for (const char* text : {"", "{", "{} x", "not json", "{\"settings\":}"}) {
    env.set_local_conf(text);
    EXPECT_EQ(client_with("tok", 9993).offline_hint(),
              "Korvane config is invalid JSON: " + env.service_dir() + "/local.conf")
        << "local.conf: " << text;
  }
}

TEST(OfflineHint, AnyValidOrUnreadableLocalConfIsPassedOver) {
  ServiceEnv env;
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

}  // namespace
}  // namespace korvane
