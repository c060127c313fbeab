// Simulated peers with chat keys: sealed messages get sealed answers, plain
// ones and keyless peers keep the plain form, and nothing readable crosses
// the wire when a message is sealed.
#include <fstream>

#include "scenario.hpp"
#include "secure_chat/crypto/envelope.h"
#include "standin_fixture.hpp"
#include "test_support/temp_dir.h"

namespace korvane::test {
namespace {

using nlohmann::json;
namespace kc = korvane::secure_chat::crypto;

// The keyless address is the one the fixture calls kSilent. The scenario here gives it no behavior
// field, and the tests expect it to echo.
constexpr const char* kKeyedEcho = "e60c4a7d21";    // 127.0.0.2, keySeed 45..45
constexpr const char* kKeylessEcho = "5d1b9e0f37";  // 127.0.0.3, no key

kc::Identity node_identity() { return *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'N')); }
kc::Identity echo_identity() { return *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'E')); }

std::string scenario() {
  json s = {{"node", {{"address", kSelf}, {"chatKey", kc::encode_key(node_identity().public_key())}}},
            {"peers",
             {{{"address", kKeyedEcho}, {"ip", "127.0.0.2"}, {"name", "Keyed"}},
              {{"address", kKeylessEcho}, {"ip", "127.0.0.3"}, {"name", "Plain"}}}},
            {"networks",
             {{{"id", kPlainNet}, {"name", "n"}, {"joined", true}, {"members", {kKeyedEcho, kKeylessEcho}}}}}};
  // 'E' is 0x45: the seed's hex is "45" 32 times.
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += "45";
  // Index 0 must stay the keyed peer. Swapping the two entries would give the key to the peer that
  // the tests treat as keyless.
  s["peers"][0]["keySeed"] = seed;
  return s.dump();
}

json chat(const std::string& target, const std::string& body) {
  return json{{"type", "chat_message"}, {"networkId", kPlainNet}, {"senderId", kSelf},
              {"targetId", target},     {"senderName", "Me"},     {"body", body}};
}

class KeyedPeerTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinOptions o = with_scenario(scenario());
    o.extra_args = {"--request-log", log_dir_.path() + "/requests.jsonl"};
    start(std::move(o));
    app_ = std::make_unique<HubClient>();
    ASSERT_TRUE(app_->connect("127.0.0.1", standin().webhub_port(), "/?auth=" + standin().token()));
    app_->send_json({{"type", "auth"}, {"token", standin().token()}});
    app_->send_json({{"type", "register"}, {"peerId", kSelf}, {"networkId", kPlainNet}});
    // The registration is in place once a message to this node is delivered.
    HubClient probe;
    ASSERT_TRUE(probe.connect("127.0.0.1", standin().webhub_port()));
    ASSERT_TRUE(wait_until([&] {
      json m = chat(kSelf, "sync");
      m["senderId"] = "0000000000";
      probe.send_json(m);
      auto a = probe.read_type("chat_delivery");
      return a && (*a)["delivered"] == true;
    }));
    // Takes the "sync" message off the app's session, otherwise the first reply() of a test would
    // return it instead of a peer's answer.
    ASSERT_TRUE(app_->read_type("chat_message"));
  }

  // The envelope names kSelf as sender whichever identity seals it, so passing a key other than
  // the node's yields a forgery.
  std::string sealed_for_echo(const std::string& text, const kc::Identity& from) {
    auto sealed = kc::seal_message(from, echo_identity().public_key(), {text, kSelf, kKeyedEcho, kPlainNet}, 1);
    EXPECT_TRUE(sealed);
    return sealed.value().body;
  }

  // Sends one message straight to a peer's hub, as the app's direct send does.
  void direct(const char* ip, const std::string& target, const std::string& body) {
    // The connection lasts for this one call. Its chat_delivery frame only confirms that the hub
    // took the message, which holds for a forged envelope too; an echo arrives separately on app_.
    HubClient d;
    ASSERT_TRUE(d.connect(ip, standin().webhub_port()));
    ASSERT_TRUE(d.send_json(chat(target, body)));
    auto answer = d.read_type("chat_delivery");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["delivered"], true);
  }

  // A timeout records a failure and returns null JSON, so the caller's check of the body fails as
  // well.
  json reply() {
    auto r = app_->read_type("chat_message", std::chrono::seconds(10));
    EXPECT_TRUE(r);
    return r ? *r : json();
  }

  // A log that cannot be opened reads as an empty string, so a search that expects no match proves
  // nothing without one that expects a match.
  std::string request_log() {
    std::ifstream in(log_dir_.path() + "/requests.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir log_dir_;
  std::unique_ptr<HubClient> app_;
};

TEST_F(KeyedPeerTest, SealedMessagesGetSealedAnswersOverHubAndRelay) {
  direct("127.0.0.2", kKeyedEcho, sealed_for_echo("secret one", node_identity()));
  json r = reply();
  ASSERT_TRUE(kc::is_sealed_body(r["body"].get<std::string>())) << r.dump();
  // The answer travels the other way, so the peer is now the sender and the node the target. The
  // network sits in the middle here, whereas the fields given to seal_message end with it.
  auto opened = kc::open_message(node_identity(), echo_identity().public_key(), r["body"].get<std::string>(),
                                 kc::OuterFields{kKeyedEcho, kPlainNet, kSelf});
  ASSERT_TRUE(std::holds_alternative<kc::OpenedMessage>(opened));
  EXPECT_EQ(std::get<kc::OpenedMessage>(opened).text, "echo: secret one");

  // The relay path, through the peer's service.
  json relayed = chat(kKeyedEcho, sealed_for_echo("secret two", node_identity()));
  // The relay takes the same fields as a hub frame, minus the type and plus a time. It is posted
  // to the peer's own address with no token.
  relayed.erase("type");
  relayed["at"] = 5;
  ASSERT_EQ(http_request("127.0.0.2", standin().port(), "POST", "/controller/comms/chat/relay", std::nullopt,
                         relayed.dump())
                .body,
            R"({"queued":true})");
  // A relayed message is answered on the app's hub session too, so reply() serves both paths.
  r = reply();
  opened = kc::open_message(node_identity(), echo_identity().public_key(), r["body"].get<std::string>(),
                            kc::OuterFields{kKeyedEcho, kPlainNet, kSelf});
  ASSERT_TRUE(std::holds_alternative<kc::OpenedMessage>(opened));
  EXPECT_EQ(std::get<kc::OpenedMessage>(opened).text, "echo: secret two");

  const std::string log = request_log();
  EXPECT_NE(log.find("kvs1:"), std::string::npos);  // the log does see the frames
  // Both texts and both echoes contain "secret", so this one search covers messages and answers
  // alike.
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(KeyedPeerTest, ForgedEnvelopeGetsNoAnswerAndPlainStaysPlain) {
  // This key differs from the node.chatKey in the scenario, while the envelope still claims to
  // come from kSelf.
  const kc::Identity mallory = *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'M'));
  direct("127.0.0.2", kKeyedEcho, sealed_for_echo("forged", mallory));
  direct("127.0.0.2", kKeyedEcho, "plain to a keyed peer");
  // The forged one got no answer: the first reply is the plain one's.
  EXPECT_EQ(reply()["body"], "echo: plain to a keyed peer");
  // A keyless peer echoes an envelope as the text it is.
  const std::string envelope = sealed_for_echo("not for you", node_identity());
  direct("127.0.0.3", kKeylessEcho, envelope);
  EXPECT_EQ(reply()["body"], "echo: " + envelope);
}

TEST(KeyedScenario, BadKeysAreRefusedWithTheirPlace) {
  // Each case breaks one rule: two hex digits where 64 are needed, a number where a string is
  // needed, and "AAAA", which decodes to 3 bytes where an Ed25519 public key has 32. Messages are
  // compared whole, so the path to the bad field is checked too.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"peers":[{"address":"e60c4a7d21","ip":"127.0.0.2","keySeed":"45"}]})",
       "peers[0].keySeed: must be 64 hex digits"},
      {R"({"peers":[{"address":"e60c4a7d21","ip":"127.0.0.2","keySeed":7}]})", "peers[0].keySeed: must be a string"},
      {R"({"node":{"chatKey":"AAAA"}})", "node.chatKey: must be an Ed25519 public key in unpadded base64url"},
  };
  for (const auto& c : cases) {
    auto parsed = ::standin::parse_scenario_text(c.doc);
    ASSERT_TRUE(std::holds_alternative<::standin::ScenarioError>(parsed)) << c.doc;
    EXPECT_EQ(std::get<::standin::ScenarioError>(parsed).message, c.error);
  }
}

}  // namespace
}  // namespace korvane::test
