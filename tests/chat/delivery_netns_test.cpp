// Two nodes in two network namespaces joined by a veth pair, each with its
// own stand-in service: a message goes from one to the other by the direct
// send to the other's hub, and by the relay when that hub cannot deliver.
// Needs root and "ip netns"; skips itself otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "discovery_support.h"
#include "hub_worker_support.hpp"
#include "secure_chat/relay/relay.h"
#include "secure_chat/webhub/incoming_poll.h"
#include "standin_process.hpp"
#include "test_support/netns.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using webhub::HubCommand;
using webhub::HubEvent;

constexpr const char* kNet = "abcdefabcdef0002";
constexpr const char* kA = "aaaaaaaaa1";
constexpr const char* kB = "bbbbbbbbb2";
constexpr const char* kIpA = "10.213.78.1";
constexpr const char* kIpB = "10.213.78.2";

StandinOptions node(const std::string& ns, const std::string& self, const std::string& ip, const std::string& other,
                    const std::string& other_ip) {
  StandinOptions o;
  o.scenario_json = Json{{"node", {{"address", self}, {"ip", ip}}},
                         {"peers", Json::array({{{"address", other}, {"ip", other_ip}, {"behavior", "remote"}}})},
                         {"networks", Json::array({{{"id", kNet}, {"joined", true}, {"members", {other}}}})}}
                        .dump();
  o.port = 9993;
  o.webhub_port = 9994;
  o.command_prefix = {"ip", "netns", "exec", ns};
  o.check_connect = false;
  return o;
}

TEST(DeliveryNamespaces, DirectSendThenRelayBetweenTwoNodes) {
  NamespacePair ns("kvc", kIpA, kIpB);
  if (!ns.ok) GTEST_SKIP() << "cannot create two network namespaces with a veth pair here (needs root and iproute2)";
  StandinProcess a(node(ns.a, kA, kIpA, kB, kIpB));
  StandinProcess b(node(ns.b, kB, kIpB, kA, kIpA));

  // B's app: a hub session registered for B.
  auto b_hub = in_namespace(ns.b, [&] { return webhub::spawn_webhub(b.token(), "127.0.0.1", 9994); });
  ASSERT_TRUE(b_hub);
  EventReader b_events(b_hub->events);
  ASSERT_TRUE(b_events.next_of<HubEvent::Connected>(10s));
  b_hub->commands.send(HubCommand{HubCommand::Register{kB, kNet}});

  // A sends straight to B's hub over the link (registration may still be on its way).
  bool direct = false;
  for (int i = 0; i < 20 && !direct; ++i) {
    direct = in_namespace(ns.a, [&] {
      return webhub::send_chat_remote({a.token(), "127.0.0.1", 9994}, kIpB, {9994}, kNet, kA, kB, "Node A",
                                      "direct hello");
    });
    if (!direct) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(direct);
  const auto chat = b_events.next_of<HubEvent::Chat>(10s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->message, (webhub::ChatIncoming{kNet, kA, "Node A", "direct hello", chat->message.at}));

  // B's app goes away: nothing listens on the first port and B's hub has no
  // session to deliver to, so A's worker reports this message undelivered.
  b_hub->commands.send(HubCommand{HubCommand::Shutdown{}});
  ASSERT_TRUE(b_events.wait_finished(10s));
  auto a_hub = in_namespace(ns.a, [&] { return webhub::spawn_webhub(a.token(), "127.0.0.1", 9994); });
  ASSERT_TRUE(a_hub);
  EventReader a_events(a_hub->events);
  ASSERT_TRUE(a_events.next_of<HubEvent::Connected>(10s));
  a_hub->commands.send(HubCommand{HubCommand::SendChat{kIpB, {9995, 9994}, kNet, kA, kB, "Node A", "relayed", 41}});
  const auto report = a_events.next_of<HubEvent::Delivered>(20s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (HubEvent::Delivered{kB, false, 41}));

  // So A relays that message through B's service, which queues it for B's poll.
  const bool relayed = in_namespace(ns.a, [&] {
    ServiceClient client{{"status", "network", "peer"}};
    aim_client(client, 9993, a.token());
    return secure_chat::relay::relay_chat_to_peer_paths(client, kNet, kA, "Node A", kB, kIpB, "relayed");
  });
  EXPECT_TRUE(relayed);
  const auto polled = in_namespace(ns.b, [&] {
    ServiceClient client{{"status", "network", "peer"}};
    aim_client(client, 9993, b.token());
    return webhub::poll_incoming_chat(client, kB);
  });
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].sender_id, kA);
  EXPECT_EQ(polled[0].body, "relayed");
  a_hub->commands.send(HubCommand{HubCommand::Shutdown{}});
  EXPECT_TRUE(a_events.wait_finished(10s));
}

}  // namespace
}  // namespace korvane::test
