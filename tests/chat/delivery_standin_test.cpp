// The delivery paths as the window drives them, against the stand-in's world
// with peers whose hub is down or refuses: the direct send reports failure,
// the relay then delivers, and the stand-in's request log shows what went
// over the wire.
#include <gtest/gtest.h>

#include <fstream>

#include "discovery_support.h"
#include "hub_worker_support.hpp"
#include "secure_chat/relay/relay.h"
#include "secure_chat/webhub/incoming_poll.h"
#include "standin_process.hpp"
#include "support/sockets.h"
#include "util/text.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using webhub::HubCommand;
using webhub::HubEvent;

constexpr const char* kSelf = "8f3e2a91c4";
constexpr const char* kEcho = "e60c4a7d21";
constexpr const char* kRelayOnly = "7a7a7a7a7a";
constexpr const char* kRefusing = "3c3c3c3c3c";
constexpr const char* kNet = "c7d3a1f0e8b24a61";

// One joined network with three peers, each on its own loopback address. Those addresses let the
// tests tell from the request log which peer a connection was made to.
std::string scenario() {
  return Json{
      {"node", {{"address", kSelf}}},
      {"peers", Json::array({{{"address", kEcho}, {"ip", "127.0.0.2"}, {"name", "Echo"}},
                             {{"address", kRelayOnly}, {"ip", "127.0.0.4"}, {"behavior", "relay-only"}},
                             {{"address", kRefusing}, {"ip", "127.0.0.5"}, {"behavior", "refusing"}}})},
      {"networks",
       Json::array({{{"id", kNet}, {"joined", true}, {"members", Json::array({kEcho, kRelayOnly, kRefusing})}}})}}
      .dump();
}

// Reads one JSON value per line. With exceptions turned off, a line that does not parse becomes a
// discarded value instead of throwing, and a file that cannot be opened gives an empty list.
std::vector<Json> read_log(const std::string& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
  return lines;
}

std::vector<Json> entries(const std::vector<Json>& log, const std::string& kind, const std::string& local_prefix) {
  std::vector<Json> out;
  for (const auto& e : log) {
    // rfind with position 0 compares only at the start of the string, which makes it a prefix
    // test.
    if (e.value("kind", "") == kind && e.value("local", "").rfind(local_prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// Finds the first header with this name, ignoring case as HTTP does. A missing header gives
// nullopt, which differs from a header present with an empty value.
std::optional<std::string> header(const Json& entry, const std::string& name) {
  for (const auto& h : entry.value("headers", Json::array())) {
    if (h.size() == 2 && equals_ignore_case_ascii(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  }
  return std::nullopt;
}

class DeliveryPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinOptions o;
    o.scenario_json = scenario();
    log_path = dir.path() + "/requests.log";
    // Pings after one idle second; a session that does not answer is dropped a second later.
    o.extra_args = {"--request-log", log_path, "--hub-ping-seconds", "1"};
    standin = std::make_unique<StandinProcess>(o);
    aim_client(client, standin->port(), standin->token());
    hub = webhub::spawn_webhub(standin->token(), "127.0.0.1", standin->webhub_port());
    ASSERT_TRUE(hub);
    events.emplace(hub->events);
    ASSERT_TRUE(events->next_of<HubEvent::Connected>(10s));
    hub->commands.send(HubCommand{HubCommand::Register{kSelf, kNet}});
    // The test does not wait for an event confirming the registration, but for the frame to appear
    // in the log. The log holds the payload as a string inside a JSON line, so its quotes are
    // searched for in escaped form.
    ASSERT_TRUE(wait_logged(log_path, R"(\"type\":\"register\")"));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no hub to shut
    // down.
    if (hub) hub->commands.send(HubCommand{HubCommand::Shutdown{}});
  }

  // What the window does: the direct send, then the relay when it failed.
  bool deliver(const std::string& host, const std::string& target, const std::string& text, uint64_t id) {
    // The hub port is tried before the API port, so a peer that refuses on the first is asked
    // again on the second.
    const std::vector<uint16_t> ports{standin->webhub_port(), standin->port()};
    hub->commands.send(HubCommand{HubCommand::SendChat{host, ports, kNet, kSelf, target, "Me", text, id}});
    const auto report = events->next_of<HubEvent::Delivered>(20s);
    // No report, or a report for another message, fails at once without trying the relay. Only a
    // report of non-delivery for this id leads to the relay below.
    if (!report || report->message_id != id) return false;
    if (report->delivered) return true;
    return secure_chat::relay::relay_chat_to_peer_paths(client, kNet, kSelf, "Me", target, host, text);
  }
  std::optional<std::string> echo_of(const std::string& text) {
    // The echo can arrive while deliver is still waiting for its Delivered report, so the events
    // passed over then are looked at first. Only if there is no chat among them does this wait for
    // a new one.
    auto chat = events->take_skipped<HubEvent::Chat>();
    if (!chat) chat = events->next_of<HubEvent::Chat>(20s);
    if (!chat) {
      ADD_FAILURE() << "no echo; requests:\n" << read_text(log_path).value_or("") << standin->output();
      return std::nullopt;
    }
    // The sender is returned only when the text matches, so comparing the result with a peer id
    // checks both text and sender.
    return chat->message.body == "echo: " + text ? std::optional(chat->message.sender_id.str()) : std::nullopt;
  }

  TempDir dir;
  std::string log_path;
  std::unique_ptr<StandinProcess> standin;
  ServiceClient client{{"status", "network", "peer"}};
  std::optional<webhub::HubChannels> hub;
  std::optional<EventReader> events;
};

TEST_F(DeliveryPaths, DirectSendFailsAndTheRelayDelivers) {
  // Hub down: both ports refuse. Hub refusing: both ports answer "delivered": false.
  EXPECT_TRUE(deliver("127.0.0.4", kRelayOnly, "to the relay-only peer", 1));
  EXPECT_EQ(echo_of("to the relay-only peer"), kRelayOnly);
  EXPECT_TRUE(deliver("127.0.0.5", kRefusing, "to the refusing peer", 2));
  EXPECT_EQ(echo_of("to the refusing peer"), kRefusing);

  const auto log = read_log(log_path);
  // The refusing hub got the same bytes on the hub port and at "/" on the API port.
  const auto frames = entries(log, "hub_frame", "127.0.0.5:");
  ASSERT_EQ(frames.size(), 2u);
  // The frames are compared as text, not as parsed JSON, so the sorted key order and the absence
  // of spaces are part of what is checked.
  const std::string expected =
      R"({"body":"to the refusing peer","networkId":"c7d3a1f0e8b24a61","senderId":"8f3e2a91c4",)"
      R"("senderName":"Me","targetId":"3c3c3c3c3c","type":"chat_message"})";
  for (const auto& f : frames) EXPECT_EQ(f["payload"], expected);
  for (const auto& open : entries(log, "hub_open", "127.0.0.5:")) EXPECT_EQ(open["target"], "/");
  // Relays to other nodes carry no token.
  const auto relays = entries(log, "relay", "127.0.0.4:");
  // Exactly one post: the relay was accepted at the first try and not repeated.
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_FALSE(header(relays[0], "X-OD7-Auth"));
  EXPECT_FALSE(header(relays[0], "Content-Type"));
  // The log keeps the request body as a string, so it has to be parsed a second time to reach its
  // fields.
  const auto body = Json::parse(relays[0]["body"].get<std::string>());
  EXPECT_EQ(body["body"], "to the relay-only peer");
  EXPECT_EQ(body["targetId"], kRelayOnly);
}

TEST_F(DeliveryPaths, TheHubOnTheApiPortTakesADirectSend) {
  // Nothing listens on the first port, so success depends on moving on to the API port. The report
  // carries id 3, which ties it to this message.
  hub->commands.send(HubCommand{
      HubCommand::SendChat{"127.0.0.2", {closed_port(), standin->port()}, kNet, kSelf, kEcho, "Me", "via api", 3}});
  const auto report = events->next_of<HubEvent::Delivered>(20s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (HubEvent::Delivered{kEcho, true, 3}));
  EXPECT_EQ(echo_of("via api"), kEcho);
}

// A session that ignored pings would be dropped after about 2 seconds, one idle and one waiting
// for the answer. The 3.5 second pause is longer than that, so a session still open afterwards
// must have answered.
TEST_F(DeliveryPaths, TheTokenGoesOnlyToTheLocalServiceAndTheSessionAnswersPings) {
  // Several ping rounds pass; the session stays open throughout.
  std::this_thread::sleep_for(3500ms);
  // A relay to this node itself, on loopback: the token goes along.
  EXPECT_TRUE(secure_chat::relay::relay_chat_to_peer_paths(client, kNet, kEcho, "Echo", kSelf, "127.0.0.1", "loop"));
  const auto polled = webhub::poll_incoming_chat(client, kSelf);
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].body, "loop");
  EXPECT_TRUE(deliver("127.0.0.2", kEcho, "still there", 4));
  EXPECT_EQ(echo_of("still there"), kEcho);
  // The waits above skip over events they were not asked for, so a disconnect during the pause
  // would be found among the skipped ones.
  for (const auto& e : events->skipped) EXPECT_FALSE(std::holds_alternative<HubEvent::Disconnected>(e.event.value));

  const auto log = read_log(log_path);
  const auto own_hub = entries(log, "hub_open", "127.0.0.1:");
  ASSERT_FALSE(own_hub.empty());
  EXPECT_EQ(own_hub[0]["target"], "/?auth=<token>");
  const auto own_frames = entries(log, "hub_frame", "127.0.0.1:");
  // The first two frames are checked by position because authentication must come before
  // registration. Later frames may follow, hence at least two rather than exactly two.
  ASSERT_GE(own_frames.size(), 2u);
  EXPECT_EQ(own_frames[0]["payload"], R"({"token":"<token>","type":"auth"})");
  EXPECT_EQ(own_frames[1]["payload"], R"({"networkId":"c7d3a1f0e8b24a61","peerId":"8f3e2a91c4","type":"register"})");
  const auto own_relays = entries(log, "relay", "127.0.0.1:");
  // The post with the token was accepted, so there is no second one without it.
  ASSERT_EQ(own_relays.size(), 1u);
  EXPECT_EQ(header(own_relays[0], "X-OD7-Auth"), "<token>");
  const auto polls = entries(log, "poll", "127.0.0.1:");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["target"], "/controller/comms/chat/incoming?peerId=8f3e2a91c4");
  // Nothing sent to another node's hub or service carries the token.
  for (const auto& e : log) {
    // Entries for the local service are left out, as the token belongs there. The others are
    // searched as whole dumps, which covers target, headers and payload alike.
    if (e.value("local", "").rfind("127.0.0.1:", 0) == 0) continue;
    EXPECT_EQ(e.dump().find("<token>"), std::string::npos) << e.dump();
  }
}

}  // namespace
}  // namespace korvane::test
