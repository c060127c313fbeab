// The hub worker against the stand-in's hub and against a small hub of the
// test's own: session, registration, the echo peer's answer, ignored frames,
// pings, the back-off while the hub is down, reconnects and Shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "hub_test_server.hpp"
#include "hub_worker_support.hpp"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/ws_connection.h"
#include "util/text.h"
#include "standin_process.hpp"
#include "support/sockets.h"
#include "support/temp_env.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using webhub::HubCommand;
using webhub::HubEvent;

// The lower-case forms, as events and chat frames carry them. Tests pass upper-case spellings in
// places to show where the case is changed and where it is kept.
constexpr const char* kSelf = "8f3e2a91c4";
constexpr const char* kEcho = "e60c4a7d21";
constexpr const char* kNet = "c7d3a1f0e8b24a61";

// The sender id is in upper case on purpose, so that a test can see it lower-cased on the wire.
// The id given last comes back in the Delivered report and ties it to this command.
HubCommand send_chat(std::string host, std::vector<uint16_t> ports, std::string target, std::string body, uint64_t id) {
  return HubCommand{HubCommand::SendChat{std::move(host), std::move(ports), kNet, "8F3E2A91C4", std::move(target), "Me",
                                         std::move(body), id}};
}

const HubCommand kShutdown{HubCommand::Shutdown{}};

// The demo world, with a request log to see the registration arrive.
struct LoggedStandin {
  // The order of these members matters: the log path is built from the directory, and the process
  // is started with options() reading that path.
  TempDir dir;
  std::string log = dir.path() + "/requests.log";
  StandinProcess process{options()};

  StandinOptions options() {
    StandinOptions o;
    o.extra_args = {"--request-log", log};
    return o;
  }
  // The raw string contains the backslashes, because the log holds the frame with its quotes
  // escaped.
  bool registered() { return wait_logged(log, R"(\"type\":\"register\")"); }
};

TEST(HubWorker, SessionRegistersAndTheEchoPeerAnswersAsAChatEvent) {
  LoggedStandin logged;
  StandinProcess& standin = logged.process;
  auto hub = webhub::spawn_webhub(standin.token(), "127.0.0.1", standin.webhub_port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));

  hub->commands.send(HubCommand{HubCommand::Register{kSelf, kNet}});
  // Registration goes over the session and the chat over a connection of its own, so without this
  // wait the chat could overtake it.
  ASSERT_TRUE(logged.registered());
  // Upper-case target: the event gives it back exactly as the command had it.
  hub->commands.send(send_chat("127.0.0.2", {standin.webhub_port()}, "E60C4A7D21", "hello", 7));
  // The echo may come in before the direct send's own report.
  std::optional<HubEvent::Delivered> delivered;
  std::optional<HubEvent::Chat> chat;
  // Takes the two events in either order. Each pass waits up to 15 s for one event, and one of
  // another kind is simply passed over.
  while (!delivered || !chat) {
    const auto e = events.next(15s);
    ASSERT_TRUE(e) << standin.output();
    if (auto* d = std::get_if<HubEvent::Delivered>(&e->event.value)) delivered = *d;
    if (auto* c = std::get_if<HubEvent::Chat>(&e->event.value)) chat = *c;
  }
  EXPECT_EQ(*delivered, (HubEvent::Delivered{"E60C4A7D21", true, 7}));
  EXPECT_EQ(chat->message.sender_id, kEcho);
  EXPECT_EQ(chat->message.network_id, kNet);
  EXPECT_EQ(chat->message.sender_name, "Echo");
  EXPECT_EQ(chat->message.body, "echo: hello");
  EXPECT_GT(chat->message.at, 0);

  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(10s));
  // wait_finished keeps the events it drains in `skipped`, so this shows that a requested Shutdown
  // does not report a Disconnected.
  for (const auto& e : events.skipped) EXPECT_FALSE(std::holds_alternative<HubEvent::Disconnected>(e.event.value));
}

TEST(HubWorker, SpeaksTheWireFormatAndIgnoresWhatItDoesNotKnow) {
  // One token needs escaping in the request target and the other is empty; even the empty one is
  // sent, both as a parameter and in an auth frame.
  for (const std::string token : {"a b+c/é", ""}) {
    SCOPED_TRACE("token \"" + token + "\"");
    TestHub server;
    auto hub = webhub::spawn_webhub(token, "127.0.0.1", server.port());
    ASSERT_TRUE(hub);
    EventReader events(hub->events);
    ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
    hub->commands.send(HubCommand{HubCommand::Register{"8F3E2A91C4", "C7D3A1F0E8B24A61"}});
    // The two frames are the auth frame, which the worker sends by itself, and the registration.
    // Their arrival also proves that the server lists the session as open, so the sends below
    // reach it.
    ASSERT_TRUE(server.wait_frames(2));
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/?auth=" + percent_encode(token)});
    EXPECT_EQ(server.frames(), (std::vector<std::string>{
                                   webhub::auth_frame(token),
                                   R"({"networkId":"C7D3A1F0E8B24A61","peerId":"8F3E2A91C4","type":"register"})"}));

    // None of these makes an event; the delivery report after them does.
    server.send_text("not json");
    server.send_text(R"({"type":"error","error":"unknown type"})");
    server.send_text(R"(["chat_message"])");
    // As a text frame this would become a Chat event; only its being binary makes the worker drop
    // it.
    server.send_binary(R"({"type":"chat_message","body":"binary"})");
    server.send_ping();
    server.send_text(R"({"type":"chat_delivery","targetId":"E60C4A7D21"})");
    // next() returns the first event of whatever kind. Frames keep their order within a session,
    // so an event made by one of the earlier frames would turn up here in place of the report.
    const auto next = events.next(10s);
    ASSERT_TRUE(next);
    // This report came from the session and not from a SendChat, so it has no id. The missing
    // "delivered" reads as false and the target is lower-cased.
    EXPECT_EQ(next->event, HubEvent{(HubEvent::Delivered{"e60c4a7d21", false, std::nullopt})});
    // The pong is counted on the server's thread at its own time, so it has to be waited for.
    EXPECT_TRUE(wait_until([&] { return server.pongs() >= 1; }));

    hub->commands.send(kShutdown);
    EXPECT_TRUE(events.wait_finished(10s));
  }
}

TEST(HubWorker, AnEndedSessionIsFollowedByAReconnectOneSecondLater) {
  TestHub server;
  auto hub = webhub::spawn_webhub("tok", "127.0.0.1", server.port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
  // The client can see the handshake complete before the server has listed the session, and a
  // close sent in between would reach nobody.
  ASSERT_TRUE(server.wait_sessions(1));
  server.send_close();
  Clock::time_point closed_at, back_at;
  ASSERT_TRUE(events.next_of<HubEvent::Disconnected>(10s, &closed_at));
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s, &back_at));
  // The times are taken when the test receives the events, so a late first stamp makes the pause
  // look shorter than a second; hence the 900 ms. The upper bound leaves room for a slow machine.
  EXPECT_GE(back_at - closed_at, 900ms);
  EXPECT_LT(back_at - closed_at, 3s);
  // Nothing but the one Disconnected and the one Connected may have been reported.
  EXPECT_TRUE(events.skipped.empty());
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(10s));
}

// 61 s: the whole sequence up to the 30 s ceiling.
TEST(HubWorker, BacksOffWhileTheHubIsDown) {
  const uint16_t port = closed_port();
  auto hub = webhub::spawn_webhub("tok", "127.0.0.1", port);
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  std::vector<Clock::time_point> times;
  // Each failed attempt reports a Disconnected, so seven events enclose the six pauses to be
  // measured. The 40 s limit is longer than the longest of them.
  for (int i = 0; i < 7; ++i) {
    Clock::time_point at;
    ASSERT_TRUE(events.next_of<HubEvent::Disconnected>(40s, &at)) << "event " << i;
    times.push_back(at);
  }
  // Seconds between attempts: the pause doubles from 1 to 16, and the next doubling, 32, is cut to
  // 30.
  const double expected[] = {1, 2, 4, 8, 16, 30};
  for (size_t i = 0; i < 6; ++i) {
    const double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    EXPECT_GT(gap, expected[i] - 0.15) << "gap " << i;
    // The slack grows with the pause and adds a fixed part for the attempt itself. For 16 s the
    // gap must lie between 15.85 and 17.55 s.
    EXPECT_LT(gap, expected[i] * 1.05 + 0.75) << "gap " << i;
  }
  EXPECT_TRUE(events.skipped.empty());

  // In the middle of a 30 s pause, Shutdown ends the worker at once.
  hub->commands.send(kShutdown);
  // The limit is far below what is left of the 30 s pause, so sitting the pause out would fail
  // here.
  EXPECT_TRUE(events.wait_finished(3s));
}

TEST(HubWorker, ReconnectsAfterTheHubRestarts) {
  StandinProcess first;
  auto hub = webhub::spawn_webhub(first.token(), "127.0.0.1", first.webhub_port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));

  first.stop();
  ASSERT_TRUE(events.next_of<HubEvent::Disconnected>(10s));
  StandinOptions again;
  // Same ports and same home, hence the same token: the worker keeps the address and token it was
  // spawned with, and nobody tells it about the restart.
  again.port = first.port();
  again.webhub_port = first.webhub_port();
  again.home = first.home();  // the same token
  TempDir dir;
  // The log lies in a new directory and belongs to the second process alone, so a registration
  // found in it was made over the new session.
  const std::string log = dir.path() + "/requests.log";
  again.extra_args = {"--request-log", log};
  StandinProcess second(again);
  // Starting the process takes time, during which the worker's pauses grow; 40 s covers even a
  // full 30 s pause.
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(40s));

  // The new session works: registration and the echo round trip.
  hub->commands.send(HubCommand{HubCommand::Register{kSelf, kNet}});
  ASSERT_TRUE(wait_logged(log, R"(\"type\":\"register\")"));
  hub->commands.send(send_chat("127.0.0.2", {second.webhub_port()}, kEcho, "again", 1));
  // The delivery report may come before the echo; next_of then puts it aside in `skipped`.
  const auto chat = events.next_of<HubEvent::Chat>(15s);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->message.body, "echo: again");
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(10s));
}

TEST(HubWorker, ShutdownDuringAConnectionAttemptEndsItAtOnce) {
  ListeningSocket never_answers;  // accepts the connection, never the handshake
  auto hub = webhub::spawn_webhub("tok", "127.0.0.1", never_answers.port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  // Gives the worker time to get into the handshake. Without the pause, Shutdown could be handled
  // before any attempt had begun.
  std::this_thread::sleep_for(300ms);
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(2s));
  EXPECT_TRUE(events.skipped.empty());  // no Disconnected for the abandoned attempt
}

TEST(HubWorker, EndsWhenNoCommandCanComeAnyMore) {
  // During the back-off pause, and during an open session.
  auto idle = webhub::spawn_webhub("tok", "127.0.0.1", closed_port());
  ASSERT_TRUE(idle);
  EventReader idle_events(idle->events);
  ASSERT_TRUE(idle_events.next_of<HubEvent::Disconnected>(10s));
  { auto gone = std::move(idle->commands); }
  // No Shutdown was sent: the block above destroyed the only command sender, and that alone must
  // end the worker, even in the middle of a pause.
  EXPECT_TRUE(idle_events.wait_finished(3s));

  TestHub server;
  auto hub = webhub::spawn_webhub("tok", "127.0.0.1", server.port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
  // Without this wait, the check for zero open sessions at the end could pass before the session
  // had ever been listed.
  ASSERT_TRUE(server.wait_sessions(1));
  { auto gone = std::move(hub->commands); }
  EXPECT_TRUE(events.wait_finished(3s));
  // The server also has to see the connection end, not just the test's side of the channel.
  EXPECT_TRUE(wait_until([&] { return server.open_sessions() == 0; }));
}

TEST(HubWorker, SendChatWithoutASessionIsCarriedOut) {
  // The hub is down; the first port of the contact refuses, the second confirms.
  TestHub contact(confirm_chat(true));
  auto hub = webhub::spawn_webhub("tok", "127.0.0.1", closed_port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  // A Disconnected proves that the first attempt on the hub has failed, so the command below meets
  // a worker without a session.
  ASSERT_TRUE(events.next_of<HubEvent::Disconnected>(10s));
  // Ports are tried in the order given: the refused one must not end the send, and one report with
  // id 9 covers both attempts.
  hub->commands.send(send_chat("127.0.0.1", {closed_port(), contact.port()}, "E60C4A7D21", "direct", 9));
  // The worker goes on trying its hub meanwhile; further Disconnected events are put aside by
  // next_of.
  const auto delivered = events.next_of<HubEvent::Delivered>(10s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, (HubEvent::Delivered{"E60C4A7D21", true, 9}));
  // On loopback, but not the own hub's port: no token, no auth, no register.
  EXPECT_EQ(contact.targets(), std::vector<std::string>{"/"});
  EXPECT_EQ(contact.frames(),
            (std::vector<std::string>{
                R"({"body":"direct","networkId":"c7d3a1f0e8b24a61","senderId":"8f3e2a91c4","senderName":"Me",)"
                R"("targetId":"e60c4a7d21","type":"chat_message"})"}));
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(5s));
}

// A card or contact naming some port on loopback reaches whoever listens
// there: the message goes as to another node, without the token.
TEST(HubWorker, ASendToAnotherLocalPortCarriesNoToken) {
  TestHub own;
  TestHub hostile(confirm_chat(true));
  auto hub = webhub::spawn_webhub("secret-token", "127.0.0.1", own.port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
  hub->commands.send(send_chat("127.0.0.1", {hostile.port()}, kEcho, "hi", 5));
  const auto report = events.next_of<HubEvent::Delivered>(15s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (HubEvent::Delivered{kEcho, true, 5}));
  EXPECT_EQ(hostile.targets(), std::vector<std::string>{"/"});
  // Stops the test here if the frame is missing, because the next lines index into the list.
  ASSERT_EQ(hostile.frames().size(), 1u);
  EXPECT_EQ(hostile.frames()[0].find("secret-token"), std::string::npos);
  EXPECT_NE(hostile.frames()[0].find(R"("type":"chat_message")"), std::string::npos);
  // The worker's own hub saw the token once, for the session; the direct send opened no second
  // connection to it.
  EXPECT_EQ(own.targets(), std::vector<std::string>{"/?auth=secret-token"});
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(10s));
}

TEST(HubWorker, ABindAddressOfAnotherMachineIsNotUsedWithTheToken) {
  struct Case {
    const char* configured;
    const char* host;
    bool notice;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {" 127.0.0.2 ", "127.0.0.2", false},
      {"::1", "::1", false},
      {"0.0.0.0", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      {"192.0.2.55", "127.0.0.1", true},
      {"hub.example", "127.0.0.1", true},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    const auto got = webhub::hub_address_for(c.configured);
    EXPECT_EQ(got.host, c.host) << c.configured;
    EXPECT_EQ(got.notice.has_value(), c.notice) << c.configured;
  }
  EXPECT_NE(webhub::hub_address_for("192.0.2.55").notice->find("192.0.2.55"), std::string::npos);
  // A name is not repeated into the status line.
  EXPECT_EQ(webhub::hub_address_for("hub.example").notice->find("hub.example"), std::string::npos);

  TestHub server;
  // The configured address is not the server's, yet the worker must arrive there, because it falls
  // back to loopback with the same port.
  auto hub = webhub::spawn_webhub("tok", "192.0.2.55", server.port());
  ASSERT_TRUE(hub);
  ASSERT_TRUE(hub->notice);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/?auth=tok"});
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(10s));
}

// A message up to the limit arrives; a larger one ends the session, and the
// worker reconnects after its usual pause.
TEST(HubWorker, AnOversizedMessageEndsTheSessionAndTheWorkerReconnects) {
  TestHub server;
  auto hub = webhub::spawn_webhub("tok", "127.0.0.1", server.port());
  ASSERT_TRUE(hub);
  EventReader events(hub->events);
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
  ASSERT_TRUE(server.wait_sessions(1));

  const std::string head = R"({"type":"chat_message","senderId":"e60c4a7d21","body":")";
  const std::string tail = R"("})";
  // Fills the frame up to the limit exactly: head, body and tail together are kMaxHubMessage bytes
  // long.
  const std::string body(webhub::kMaxHubMessage - head.size() - tail.size(), 'x');
  server.send_text(head + body + tail);
  const auto chat = events.next_of<HubEvent::Chat>(10s);
  ASSERT_TRUE(chat);
  // The sizes are compared to show that the largest allowed message is not cut short.
  EXPECT_EQ(chat->message.body.size(), body.size());

  // One more character puts the frame a single byte over the limit.
  server.send_text(head + body + "x" + tail);
  ASSERT_TRUE(events.next_of<HubEvent::Disconnected>(10s));
  ASSERT_TRUE(events.next_of<HubEvent::Connected>(10s));
  // Had the oversized message been delivered as a Chat event, next_of would have put it in
  // `skipped`.
  EXPECT_TRUE(events.skipped.empty());
  hub->commands.send(kShutdown);
  EXPECT_TRUE(events.wait_finished(10s));
}

// The stand-in's hub holds its sessions to the same limit.
TEST(StandinHub, AnOversizedMessageEndsTheSession) {
  StandinProcess standin;
  // Connects without a worker, so that no reconnect hides the end of the session.
  auto conn = webhub::WsConnection::open("127.0.0.1", standin.webhub_port(), webhub::hub_auth_target(standin.token()),
                                         5s);
  ASSERT_TRUE(conn);
  // Builds a JSON text of exactly `size` bytes; the 2 stands for the closing quote and brace. For
  // size 100 the head takes 22, which leaves 76 for the padding. A size below 24 would make the
  // unsigned subtraction wrap around.
  const auto message = [](size_t size) {
    const std::string head = R"({"type":"note","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + R"("})";
  };
  ASSERT_TRUE(conn->send_text(message(webhub::kMaxHubMessage)));
  // TimedOut means that nothing came within the second while the connection stayed open.
  const auto at_limit = conn->read(1s).kind;  // taken (perhaps answered); still open
  EXPECT_TRUE(at_limit == webhub::FrameKind::TimedOut || at_limit == webhub::FrameKind::Text);
  ASSERT_TRUE(conn->send_text(message(webhub::kMaxHubMessage + 1)));
  webhub::FrameKind kind = webhub::FrameKind::TimedOut;
  // Starting from TimedOut lets the loop begin. It reads past quiet seconds and late text answers,
  // at most ten times, until the connection reports something else.
  for (int i = 0; i < 10 && (kind == webhub::FrameKind::TimedOut || kind == webhub::FrameKind::Text); ++i) {
    kind = conn->read(1s).kind;
  }
  // Either result will do: the end may show as a proper close or as a broken connection.
  EXPECT_TRUE(kind == webhub::FrameKind::Closed || kind == webhub::FrameKind::Failed);
}

}  // namespace
}  // namespace korvane::test
