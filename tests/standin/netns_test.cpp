// Two stand-ins in two network namespaces joined by a veth pair reach each
// other's relay and hub, as two machines on one overlay network would.
// Needs root and "ip netns"; skips itself otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "standin_fixture.hpp"

namespace korvane::test {
namespace {

using nlohmann::json;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Creates the two namespaces and the veth pair; removes them when done.
struct NamespacePair {
  std::string a, b;
  bool ok = false;

  NamespacePair() {
    const std::string tag = std::to_string(::getpid() % 100000);
    a = "kvsa" + tag;
    b = "kvsb" + tag;
    if (::geteuid() != 0) return;
    if (sh("ip netns add " + a) != 0) return;
    if (sh("ip netns add " + b) != 0) return;
    ok = sh("ip -n " + a + " link add kva type veth peer name kvb netns " + b) == 0 &&
         sh("ip -n " + a + " addr add 10.213.77.1/24 dev kva") == 0 &&
         sh("ip -n " + b + " addr add 10.213.77.2/24 dev kvb") == 0 &&
         sh("ip -n " + a + " link set kva up") == 0 && sh("ip -n " + b + " link set kvb up") == 0 &&
         sh("ip -n " + a + " link set lo up") == 0 && sh("ip -n " + b + " link set lo up") == 0;
  }
  ~NamespacePair() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// Runs f on a thread that has entered the namespace, so its sockets live there.
template <class F>
auto in_namespace(const std::string& ns, F f) -> decltype(f()) {
  return std::async(std::launch::async, [&] {
           int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
           ::close(fd);
           return f();
         }).get();
}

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
  NamespacePair ns;
  if (!ns.ok) GTEST_SKIP() << "needs root and working ip netns";
  StandinProcess a(in_ns(ns.a, scenario("aaaaaaaaa1", "10.213.77.1", "bbbbbbbbb2", "10.213.77.2")));
  StandinProcess b(in_ns(ns.b, scenario("bbbbbbbbb2", "10.213.77.2", "aaaaaaaaa1", "10.213.77.1")));

  // b's node relays to a over the veth link, then a's app picks it up.
  auto queued = in_namespace(ns.b, [] {
    json body{{"at", 5}, {"body", "over the wire"}, {"networkId", "abcdefabcdef0001"},
              {"senderId", "bbbbbbbbb2"}, {"senderName", "B"}, {"targetId", "aaaaaaaaa1"}};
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
      direct.send_json({{"type", "chat_message"}, {"networkId", "abcdefabcdef0001"}, {"senderId", "bbbbbbbbb2"},
                        {"targetId", "aaaaaaaaa1"}, {"senderName", "B"}, {"body", "hi a"}});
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
