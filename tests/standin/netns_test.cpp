// Two stand-ins in two network namespaces joined by a veth pair reach each
// other's relay and hub, as two machines on one overlay network would.
// Needs root and "ip netns"; skips itself otherwise.
#include "standin_fixture.hpp"
#include "test_support/netns.h"

namespace korvane::test {
namespace {

using nlohmann::json;

std::string scenario(const std::string& self, const std::string& ip, const std::string& other,
                     const std::string& other_ip) {
  return json{{"node", {{"address", self}, {"ip", ip}}},
              {"peers", json::array({{{"address", other}, {"ip", other_ip}, {"behavior", "remote"}}})},
              {"networks", json::array({{{"id", "abcdefabcdef0001"}, {"joined", true}, {"members", {other}}}})}}
      .dump();
}

StandinOptions in_ns(const std::string& ns, std::string scenario_json) {
  StandinOptions o;
  o.scenario_json = std::move(scenario_json);
  o.port = 9993;  // the same numbers on both sides, as between real nodes
  o.webhub_port = 9994;
  o.command_prefix = {"ip", "netns", "exec", ns};
  o.check_connect = false;
  return o;
}

TEST(StandinNamespaces, TwoNodesReachEachOthersRelayAndHub) {
  NamespacePair ns("kvs", "10.213.77.1", "10.213.77.2");
  if (!ns.ok) GTEST_SKIP() << "needs root and working ip netns";
  StandinProcess a(in_ns(ns.a, scenario("aaaaaaaaa1", "10.213.77.1", "bbbbbbbbb2", "10.213.77.2")));
  StandinProcess b(in_ns(ns.b, scenario("bbbbbbbbb2", "10.213.77.2", "aaaaaaaaa1", "10.213.77.1")));

  // b's node relays to a over the veth link, then a's app picks it up.
  auto queued = in_namespace(ns.b, [] {
    json body{
        {"at", 5},           {"body", "over the wire"}, {"networkId", "abcdefabcdef0001"}, {"senderId", "bbbbbbbbb2"},
        {"senderName", "B"}, {"targetId", "aaaaaaaaa1"}};
    return http_request("10.213.77.1", 9993, "POST", "/controller/comms/chat/relay", std::nullopt, body.dump());
  });
  EXPECT_EQ(queued.body, R"({"queued":true})");
  auto polled = in_namespace(ns.a, [&] {
    return http_request("127.0.0.1", 9993, "GET", "/controller/comms/chat/incoming?peerId=aaaaaaaaa1", a.token());
  });
  ASSERT_EQ(polled.json()["messages"].size(), 1u);
  EXPECT_EQ(polled.json()["messages"][0]["body"], "over the wire");

  // a's app holds a hub session; b sends straight to a's hub on the link.
  std::promise<void> registered;
  auto app = std::async(std::launch::async, [&] {
    return in_namespace(ns.a, [&]() -> std::optional<json> {
      HubClient session;
      if (!session.connect("127.0.0.1", 9994, "/?auth=" + a.token())) return std::nullopt;
      session.send_json({{"type", "register"}, {"peerId", "aaaaaaaaa1"}, {"networkId", "abcdefabcdef0001"}});
      registered.set_value();
      return session.read_type("chat_message", std::chrono::seconds(10));
    });
  });
  registered.get_future().wait_for(std::chrono::seconds(10));
  auto delivered = in_namespace(ns.b, [] {
    json answer;
    wait_until([&] {  // registration travels on another connection
      HubClient direct;
      if (!direct.connect("10.213.77.1", 9994)) return false;
      direct.send_json({{"type", "chat_message"},
                        {"networkId", "abcdefabcdef0001"},
                        {"senderId", "bbbbbbbbb2"},
                        {"targetId", "aaaaaaaaa1"},
                        {"senderName", "B"},
                        {"body", "hi a"}});
      answer = direct.read_type("chat_delivery").value_or(json());
      return answer.value("delivered", false);
    });
    return answer;
  });
  EXPECT_EQ(delivered["delivered"], true);
  auto got = app.get();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["body"], "hi a");

  // Each side's ping probe reaches the other, which its scenario names.
  auto ping = in_namespace(ns.b, [&] {
    return http_request("127.0.0.1", 9993, "GET", "/controller/comms/ping?host=10.213.77.1", b.token());
  });
  EXPECT_EQ(ping.json()["reachable"], true);
  // The API itself stays on loopback.
  auto api = in_namespace(ns.b, [&] { return http_request("10.213.77.1", 9993, "GET", "/status", a.token()); });
  EXPECT_EQ(api.status, 404);
}

}  // namespace
}  // namespace korvane::test
