// Chat through the stand-in: the relay with its queue, the hub with its
// delivery answers, and the echo peer reached the ways the app reaches peers.
#include "standin_fixture.hpp"

namespace korvane::test {
namespace {

using nlohmann::json;

json chat(const std::string& sender, const std::string& target, const std::string& body) {
  return json{{"type", "chat_message"}, {"networkId", kPlainNet}, {"senderId", sender},
              {"targetId", target},     {"senderName", "Tester"}, {"body", body}};
}

// With "at" set, this is both what a sender posts and what the queue is expected to hand out, so
// tests can compare whole messages.
json relay_body(const std::string& sender, const std::string& target, const std::string& body, std::int64_t at) {
  json j = chat(sender, target, body);
  j.erase("type");
  j["at"] = at;
  return j;
}

class ChatTest : public StandinTest {
 protected:
  HttpResult relay(const std::string& host, const json& body) {
    return http_request(host, standin().port(), "POST", "/controller/comms/chat/relay", std::nullopt, body.dump());
  }
  // Polling takes the messages out of the queue, so a second call right after returns an empty
  // list; keep the result of the first.
  json incoming() { return get(std::string("/controller/comms/chat/incoming?peerId=") + kSelf).json()["messages"]; }

  // The app's own hub session: authenticated and registered as this node.
  std::unique_ptr<HubClient> app_session() {
    // The token goes in the upgrade's query and again in an "auth" message, and the registration
    // follows. When this returns, the probe message has been read, so the next chat message is one
    // the test caused.
    auto app = std::make_unique<HubClient>();
    EXPECT_TRUE(app->connect("127.0.0.1", standin().webhub_port(), "/?auth=" + standin().token()));
    app->send_json({{"type", "auth"}, {"token", standin().token()}});
    app->send_json({{"type", "register"}, {"peerId", kSelf}, {"networkId", kPlainNet}});
    sync_registration(*app);
    return app;
  }

  // Frames on two connections have no order between them, so wait until a
  // probe message reaches the session before the test goes on.
  void sync_registration(HubClient& session) {
    // The probe connection needs no token to send. It repeats the message until the hub reports
    // delivery, which happens once the register frame has been handled, and then the probe is
    // taken out of the session's stream. A failed ASSERT here leaves just this helper, so the
    // calling test goes on.
    HubClient probe;
    ASSERT_TRUE(probe.connect("127.0.0.1", standin().webhub_port()));
    ASSERT_TRUE(wait_until([&] {
      probe.send_json(chat("0000000000", kSelf, "sync"));
      auto a = probe.read_type("chat_delivery");
      return a && (*a)["delivered"] == true;
    }));
    auto got = session.read_type("chat_message");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["body"], "sync");
  }
};

TEST_F(ChatTest, RelayQueuesMessagesForThisNodeAndHandsEachOutOnce) {
  EXPECT_EQ(relay("127.0.0.1", relay_body("aaaaaaaaaa", kSelf, "one", 100)).body, R"({"queued":true})");
  // IDs are matched without regard to case: the upper-case target is this node, and the sender
  // comes out in lower case below.
  EXPECT_EQ(relay("127.0.0.1", relay_body("BBBBBBBBBB", "8F3E2A91C4", "two", 200)).body, R"({"queued":true})");
  // A message for another node is answered as not queued, and the count of two below shows that it
  // was dropped.
  EXPECT_EQ(relay("127.0.0.1", relay_body("aaaaaaaaaa", "0000000000", "other", 300)).body, R"({"queued":false})");
  // Another node's ID asks for nothing and takes nothing.
  EXPECT_TRUE(get("/controller/comms/chat/incoming?peerId=0000000000").json()["messages"].empty());
  auto messages = incoming();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], relay_body("aaaaaaaaaa", kSelf, "one", 100));
  EXPECT_EQ(messages[1]["body"], "two");
  EXPECT_EQ(messages[1]["senderId"], "bbbbbbbbbb");
  EXPECT_TRUE(incoming().empty());
}

TEST_F(ChatTest, RelayWithoutAtIsStampedOnArrival) {
  json body = relay_body("aaaaaaaaaa", kSelf, "now", 0);
  body.erase("at");
  const auto before = get("/status").json()["clock"].get<std::int64_t>();
  ASSERT_EQ(relay("127.0.0.1", body).status, 200);
  auto messages = incoming();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_GE(messages[0]["at"].get<std::int64_t>(), before - 1000);
}

TEST_F(ChatTest, HubDeliversToTheRegisteredSessionAndAnswersTheSender) {
  auto app = app_session();
  HubClient other;
  ASSERT_TRUE(other.connect("127.0.0.1", standin().webhub_port()));
  ASSERT_TRUE(other.send_json(chat("AAAAAAAAAA", kSelf, "hello there")));
  auto answer = other.read_type("chat_delivery");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"type", "chat_delivery"}, {"targetId", kSelf}, {"delivered", true}}));
  auto got = app->read_type("chat_message");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["senderId"], "aaaaaaaaaa");
  EXPECT_EQ((*got)["body"], "hello there");
  EXPECT_EQ((*got)["networkId"], kPlainNet);
  // chat() sets no "at", so the hub has added it.
  EXPECT_TRUE((*got)["at"].is_number_integer());
}

TEST_F(ChatTest, HubAnswersFalseWhenTheTargetHasNoSession) {
  HubClient other;
  ASSERT_TRUE(other.connect("127.0.0.1", standin().webhub_port()));
  ASSERT_TRUE(other.send_json(chat("aaaaaaaaaa", kSelf, "anyone?")));
  auto answer = other.read_type("chat_delivery");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["delivered"], false);
  // A session that has gone away no longer counts.
  app_session().reset();
  // The session above was registered before it was destroyed, so a false answer now shows that the
  // hub forgot it. The hub learns of the close on another connection, so the first answers may
  // still be true and the question is repeated.
  EXPECT_TRUE(wait_until([&] {
    other.send_json(chat("aaaaaaaaaa", kSelf, "still?"));
    auto a = other.read_type("chat_delivery");
    return a && (*a)["delivered"] == false;
  }));
}

TEST_F(ChatTest, OnlyAnAuthenticatedSessionMayRegister) {
  HubClient intruder;
  ASSERT_TRUE(intruder.connect("127.0.0.1", standin().webhub_port()));
  intruder.send_json({{"type", "register"}, {"peerId", kSelf}, {"networkId", kPlainNet}});
  // read_json gives no value on a timeout as well, so closed() is needed to show that the server
  // ended the session.
  EXPECT_FALSE(intruder.read_json());
  EXPECT_TRUE(intruder.closed());

  HubClient wrong_auth;
  ASSERT_TRUE(wrong_auth.connect("127.0.0.1", standin().webhub_port()));
  wrong_auth.send_json({{"type", "auth"}, {"token", "not-the-token"}});
  EXPECT_FALSE(wrong_auth.read_json());
  EXPECT_TRUE(wrong_auth.closed());

  HubClient wrong_query;
  // A wrong token in the query fails the upgrade itself, whereas a wrong token in a message ends a
  // session that was already open.
  EXPECT_FALSE(wrong_query.connect("127.0.0.1", standin().webhub_port(), "/?auth=not-the-token"));

  // Authenticating by the message alone is enough.
  HubClient app;
  ASSERT_TRUE(app.connect("127.0.0.1", standin().webhub_port()));
  app.send_json({{"type", "auth"}, {"token", standin().token()}});
  app.send_json({{"type", "register"}, {"peerId", kSelf}, {"networkId", kPlainNet}});
  sync_registration(app);
}

TEST_F(ChatTest, EchoPeerRepliesThroughTheSendersHub) {
  auto app = app_session();
  // The app's direct send: a plain client to the peer's own hub.
  HubClient direct;
  // Two answers come by different ways: the "delivered" reply on this connection, and the echo at
  // the registered app session, because the message names kSelf as its sender.
  ASSERT_TRUE(direct.connect("127.0.0.2", standin().webhub_port()));
  ASSERT_TRUE(direct.send_json(chat(kSelf, kEcho, "ping 1")));
  auto answer = direct.read_type("chat_delivery");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"type", "chat_delivery"}, {"targetId", kEcho}, {"delivered", true}}));
  auto reply = app->read_type("chat_message", std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["senderId"], kEcho);
  EXPECT_EQ((*reply)["targetId"], kSelf);
  EXPECT_EQ((*reply)["senderName"], "Echo");
  EXPECT_EQ((*reply)["networkId"], kPlainNet);
  EXPECT_EQ((*reply)["body"], "echo: ping 1");
  EXPECT_TRUE(incoming().empty());  // delivered by hub, so nothing relayed
}

TEST_F(ChatTest, EchoPeerFallsBackToTheRelayWithoutAHubSession) {
  HubClient direct;
  ASSERT_TRUE(direct.connect("127.0.0.2", standin().webhub_port()));
  ASSERT_TRUE(direct.send_json(chat(kSelf, kEcho, "anyone home")));
  // The peer reports delivery for itself; this says nothing of whether the echo can reach a
  // session on this node's hub.
  EXPECT_EQ((*direct.read_type("chat_delivery"))["delivered"], true);
  json messages;
  ASSERT_TRUE(wait_until(
      [&] {
        messages = incoming();
        return !messages.empty();
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(messages[0]["body"], "echo: anyone home");
  EXPECT_EQ(messages[0]["senderId"], kEcho);
}

TEST_F(ChatTest, EchoPeerTakesRelayedMessagesAndOnlyItsOwn) {
  auto app = app_session();
  EXPECT_EQ(relay("127.0.0.2", relay_body(kSelf, kEcho, "by relay", 1)).body, R"({"queued":true})");
  auto reply = app->read_type("chat_message", std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["body"], "echo: by relay");
  // The address belongs to kEcho while the target is kSilent: a peer takes messages addressed to
  // itself, by relay and by hub alike.
  EXPECT_EQ(relay("127.0.0.2", relay_body(kSelf, kSilent, "wrong door", 1)).body, R"({"queued":false})");
  HubClient direct;
  ASSERT_TRUE(direct.connect("127.0.0.2", standin().webhub_port()));
  direct.send_json(chat(kSelf, kSilent, "wrong door"));
  EXPECT_EQ((*direct.read_type("chat_delivery"))["delivered"], false);
}

TEST_F(ChatTest, SilentMemberAnswersNothing) {
  EXPECT_EQ(relay("127.0.0.3", relay_body(kSelf, kSilent, "hello?", 1)).status, 0);
  HubClient hub;
  EXPECT_FALSE(hub.connect("127.0.0.3", standin().webhub_port()));
}

TEST_F(ChatTest, PeerAddressesServeOnlyTheRelay) {
  // A valid token is sent, so the 404 comes from the address, not from missing authentication.
  EXPECT_EQ(http_request("127.0.0.2", standin().port(), "GET", "/status", standin().token()).status, 404);
  EXPECT_EQ(http_request("127.0.0.2", standin().port(), "GET", "/network", standin().token()).status, 404);
}

}  // namespace
}  // namespace korvane::test
