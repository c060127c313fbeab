// What the chat's delivery paths meet at the stand-in: the hub on the API
// port, peers whose hub is down or refuses, member lists that differ per
// endpoint, and the request log that shows what a client sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "standin_fixture.hpp"

namespace korvane::test {
namespace {

using nlohmann::json;

// These IDs are repeated as literals inside kWorld, so a change to one needs the same change
// there.
constexpr const char* kRelayOnly = "0000000a01";
constexpr const char* kRefusing = "0000000b02";
constexpr const char* kNoRole = "0000000c03";
constexpr const char* kNet = "1111222233334444";

// "members" is the default list, and "memberLists" replaces it for the endpoints it names, also
// when the replacement is empty. None of the lists names this node, yet the tests expect kSelf in
// the answers. The peers cover a role that is null, given, or not mentioned.
const char* kWorld = R"({
  "node": {"address": "8f3e2a91c4"},
  "peers": [
    {"address": "0000000a01", "ip": "127.0.0.21", "name": "Relay Only", "behavior": "relay-only"},
    {"address": "0000000b02", "ip": "127.0.0.22", "name": "Refusing", "behavior": "refusing"},
    {"address": "0000000c03", "ip": "127.0.0.23", "role": null, "behavior": "silent"},
    {"address": "0000000d04", "ip": "127.0.0.24", "role": "PLANET", "behavior": "silent"}
  ],
  "networks": [
    {"id": "1111222233334444", "joined": true,
     "members": ["0000000a01", {"address": "0000000b02", "authorized": false}],
     "memberLists": {
       "/controller/network/{}/member": ["0000000a01"],
       "/unstable/controller/network/{}/member": ["0000000b02", "0000000c03", "0000000d04"],
       "/unstable/controller/network/{}/member/{}": []
     }}
  ]
})";

json chat(const std::string& target, const std::string& body) {
  return json{{"type", "chat_message"}, {"networkId", kNet},      {"senderId", kSelf},
              {"targetId", target},     {"senderName", "Tester"}, {"body", body}};
}

// A relay takes the chat fields without "type". nlohmann::json keeps object keys sorted, so two
// calls with the same arguments give the same text, which lets the log test compare a logged body
// with a second call.
std::string relay_text(const std::string& target, const std::string& body) {
  json j = chat(target, body);
  j.erase("type");
  return j.dump();
}

std::string to_lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<json> read_log(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class ChatPathsTest : public StandinTest {
 protected:
  void SetUp() override {
    // The process ID and the test name keep the logs of parallel or successive tests apart. The
    // path has to be set before start, which passes it on the command line.
    log_ = std::string("/tmp/korvane-standin-log-") + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    StandinOptions o = with_scenario(kWorld);
    o.extra_args = {"--request-log", log_};
    start(o);
  }
  void TearDown() override { std::remove(log_.c_str()); }

  HttpResult relay(const std::string& host, const std::string& body, const std::optional<std::string>& token = {}) {
    return http_request(host, standin().port(), "POST", "/controller/comms/chat/relay", token, body);
  }
  // Three outcomes: no value when the hub cannot be reached or gives no answer, otherwise the
  // "delivered" flag. Callers compare with false or std::nullopt explicitly, because a hub that
  // refuses and a hub that is down must not look the same.
  std::optional<bool> direct_send(const std::string& host, std::uint16_t port, const std::string& target) {
    HubClient c;
    if (!c.connect(host, port)) return std::nullopt;
    c.send_json(chat(target, "direct"));
    auto a = c.read_type("chat_delivery");
    if (!a) return std::nullopt;
    return (*a)["delivered"].get<bool>();
  }
  // The app's session, opened on a given port of this node.
  std::unique_ptr<HubClient> app_session(std::uint16_t port) {
    auto app = std::make_unique<HubClient>();
    EXPECT_TRUE(app->connect("127.0.0.1", port, "/?auth=" + standin().token()));
    app->send_json({{"type", "register"}, {"peerId", kSelf}, {"networkId", kNet}});
    HubClient probe;
    EXPECT_TRUE(probe.connect("127.0.0.1", port));
    // The register frame and the probes travel on separate connections, so it takes a "delivered":
    // true answer to prove that the registration took effect. The probe that got through stays
    // unread in the session, and a caller that reads chat messages has to skip the "sync" body
    // first.
    EXPECT_TRUE(wait_until([&] {
      probe.send_json(chat(kSelf, "sync"));
      auto a = probe.read_type("chat_delivery");
      return a && (*a)["delivered"] == true;
    }));
    return app;
  }
  // Reads the file anew on each call, so a wait loop can watch entries appear.
  std::vector<json> log_of(const std::string& kind) {
    std::vector<json> out;
    for (auto& e : read_log(log_)) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }

  std::string log_;
};

TEST_F(ChatPathsTest, TheHubAlsoAnswersOnTheApiPortAtRoot) {
  // The app's session on the primary port, as when the hub shares it.
  auto app = app_session(standin().port());
  EXPECT_EQ(direct_send("127.0.0.1", standin().port(), kSelf), true);
  HubClient wrong;
  EXPECT_FALSE(wrong.connect("127.0.0.1", standin().port(), "/?auth=wrong"));
  HubClient elsewhere;
  EXPECT_FALSE(elsewhere.connect("127.0.0.1", standin().port(), "/status"));
  // A peer's service port: the refusing peer's hub answers there too; the
  // relay-only peer has no hub at all.
  EXPECT_EQ(direct_send("127.0.0.22", standin().port(), kRefusing), false);
  EXPECT_EQ(direct_send("127.0.0.21", standin().port(), kRelayOnly), std::nullopt);
  // Plain API requests on the same port are untouched.
  EXPECT_EQ(get("/status").status, 200);
}

TEST_F(ChatPathsTest, ARelayOnlyPeerTakesRelaysAndEchoesWhileItsHubIsDown) {
  EXPECT_EQ(direct_send("127.0.0.21", standin().webhub_port(), kRelayOnly), std::nullopt);
  auto app = app_session(standin().webhub_port());
  EXPECT_EQ(relay("127.0.0.21", relay_text(kRelayOnly, "by relay")).body, R"({"queued":true})");
  std::optional<json> echo;
  do {  // the registration's sync messages come first
    // Up to 10 seconds for each read. A timeout gives no value, which ends the loop and fails the
    // ASSERT after it.
    echo = app->read_type("chat_message", std::chrono::seconds(10));
  } while (echo && (*echo)["body"] == "sync");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["senderId"], kRelayOnly);
  EXPECT_EQ((*echo)["body"], "echo: by relay");
}

TEST_F(ChatPathsTest, ARefusingPeerAnswersNotDeliveredButTakesRelays) {
  EXPECT_EQ(direct_send("127.0.0.22", standin().webhub_port(), kRefusing), false);
  EXPECT_EQ(relay("127.0.0.22", relay_text(kRefusing, "second way")).body, R"({"queued":true})");
  json messages;
  ASSERT_TRUE(wait_until(
      [&] {
        // No app session is registered in this test, so the echo lands in the relay queue. A poll
        // takes the messages out, so the batch is kept in a variable outside the lambda; a further
        // request would find the queue empty.
        messages = get(std::string("/controller/comms/chat/incoming?peerId=") + kSelf).json()["messages"];
        return !messages.empty();
      },
      std::chrono::seconds(15)));
  ASSERT_EQ(messages.size(), 1u);  // the refused direct send was not echoed
  EXPECT_EQ(messages[0]["body"], "echo: second way");
}

TEST_F(ChatPathsTest, PeersWithoutRoleAndMemberListsThatDifferPerEndpoint) {
  std::map<std::string, json> peers;
  for (const auto& p : get("/peer").json()) peers[p["address"]] = p;
  // A null role in the scenario leaves the key out, while a peer whose role is not mentioned gets
  // "LEAF".
  EXPECT_FALSE(peers[kNoRole].contains("role"));
  EXPECT_EQ(peers["0000000d04"]["role"], "PLANET");
  EXPECT_EQ(peers[kRelayOnly]["role"], "LEAF");

  auto ids = [](const json& list) {
    std::map<std::string, bool> out;
    for (const auto& m : list) out[m["id"]] = m["authorized"];
    return out;
  };
  const std::string n = kNet;
  // These two endpoints have no entry in memberLists, so they give the default list: this node,
  // the plain string member as authorized, and the object member with its own flag.
  const std::map<std::string, bool> wrapped{{kSelf, true}, {kRelayOnly, true}, {kRefusing, false}};
  EXPECT_EQ(ids(get("/app/api/network/" + n + "/members").json()["data"]), wrapped);
  EXPECT_EQ(ids(get("/api/korvane/network/" + n + "/members").json()["data"]), wrapped);
  EXPECT_EQ(ids(get("/controller/network/" + n + "/member").json()),
            (std::map<std::string, bool>{{kSelf, true}, {kRelayOnly, true}}));
  EXPECT_EQ(get("/unstable/controller/network/" + n + "/member").json().size(), 4u);
  // The single-member endpoints: the default list, and an empty one.
  EXPECT_EQ(get("/controller/network/" + n + "/member/" + kRefusing).json()["authorized"], false);
  // The list for this endpoint is empty, so a known member is not found, but this node still
  // answers for itself.
  EXPECT_EQ(get("/unstable/controller/network/" + n + "/member/" + kRefusing).status, 404);
  EXPECT_EQ(get("/unstable/controller/network/" + n + "/member/" + kSelf).status, 200);
}

TEST_F(ChatPathsTest, TheRequestLogHoldsWhatClientsSentWithoutTheToken) {
  const std::string token = standin().token();
  {
    // The inner scope destroys the client, whose destructor closes the session and so produces the
    // hub_close entry awaited below.
    HubClient app;
    ASSERT_TRUE(app.connect("127.0.0.1", standin().webhub_port(), "/?auth=" + token));
    const std::string auth = R"({"token":")" + token + R"(","type":"auth"})";
    ASSERT_TRUE(app.send_text(auth));
    ASSERT_TRUE(app.send_text("{ \"type\" : \"register\" }"));
    // The length is given because a string built from the literal alone would end at the zero
    // byte.
    ASSERT_TRUE(app.send_binary(std::string("\x00\xff", 2)));
  }
  ASSERT_EQ(relay("127.0.0.1", relay_text(kSelf, "with header"), token).status, 200);
  // Not the peer's own message, so nothing is echoed (and logged) after it.
  ASSERT_EQ(relay("127.0.0.22", relay_text(kRelayOnly, "plain")).body, R"({"queued":false})");
  ASSERT_EQ(get(std::string("/controller/comms/chat/incoming?peerId=") + kSelf).status, 200);
  ASSERT_EQ(get("/controller/comms/ping?host=127.0.0.21").status, 200);
  ASSERT_EQ(get("/status").status, 200);  // not a chat request: not logged
  ASSERT_TRUE(wait_until([&] { return log_of("ping").size() == 1 && log_of("hub_close").size() >= 1; }));

  std::ifstream in(log_);
  // The raw file is searched, not the parsed entries, so a token in any field would be found. The
  // extra parentheses keep this line from being parsed as a function declaration.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(whole.find(token), std::string::npos);

  auto open = log_of("hub_open");
  ASSERT_GE(open.size(), 1u);
  EXPECT_EQ(open[0]["target"], "/?auth=<token>");
  EXPECT_EQ(open[0]["site"], "");
  auto frames = log_of("hub_frame");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["payload"], R"({"token":"<token>","type":"auth"})");
  EXPECT_EQ(frames[1]["payload"], "{ \"type\" : \"register\" }");  // byte for byte
  EXPECT_EQ(frames[2]["binary"], true);
  EXPECT_EQ(frames[2]["payloadHex"], "00ff");

  auto relays = log_of("relay");
  ASSERT_EQ(relays.size(), 2u);
  // Header names are compared without case, as HTTP treats them that way. No value means the
  // header was not logged, which differs from a header logged as "<token>".
  auto header = [](const json& entry, const std::string& name) -> std::optional<std::string> {
    for (const auto& h : entry["headers"]) {
      if (to_lower_ascii(h[0].get<std::string>()) == to_lower_ascii(name)) return h[1].get<std::string>();
    }
    return std::nullopt;
  };
  EXPECT_EQ(header(relays[0], "X-OD7-Auth"), "<token>");
  EXPECT_EQ(relays[0]["body"], relay_text(kSelf, "with header"));
  EXPECT_EQ(relays[0]["local"], "127.0.0.1:" + std::to_string(standin().port()));
  EXPECT_EQ(header(relays[1], "X-OD7-Auth"), std::nullopt);
  EXPECT_EQ(relays[1]["local"], "127.0.0.22:" + std::to_string(standin().port()));
  EXPECT_EQ(log_of("poll")[0]["target"], std::string("/controller/comms/chat/incoming?peerId=") + kSelf);
  EXPECT_EQ(log_of("ping")[0]["method"], "GET");
}

TEST(StandinHubPing, IdleSessionsArePingedAndDroppedWhenTheyDoNotAnswer) {
  StandinOptions o;
  o.extra_args = {"--hub-ping-seconds", "1"};
  StandinProcess s(o);
  // A client that answers pings (Beast does while it reads) stays.
  HubClient answering;
  ASSERT_TRUE(answering.connect("127.0.0.1", s.webhub_port()));
  // Beast answers pings while a read is in progress, so the read runs on its own thread while the
  // raw client is watched. Five seconds cover several one-second pings. The future is declared
  // after the client, so if an ASSERT returns early, its destructor waits for the read before the
  // client is destroyed.
  auto answered = std::async(std::launch::async, [&] { return answering.read_json(std::chrono::seconds(5)); });
  // A raw client that never answers: it sees a ping, then the end.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.webhub_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  std::string got;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms wait keeps the loop coming back to its deadline even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ended = true;
    else got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // What follows the blank line is no longer HTTP but the first WebSocket frame. Its first byte,
  // 0x89, is the final-fragment bit 0x80 plus the ping opcode 0x9.
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_GT(got.size(), head + 4);
  EXPECT_EQ(static_cast<unsigned char>(got[head + 4]), 0x89u) << "a ping frame first";
  EXPECT_TRUE(ended);
  // Meanwhile the answering client was kept: its read simply timed out.
  EXPECT_FALSE(answered.get());
  // closed() stays false after a timeout and turns true for other read errors, so this tells a
  // kept session from a dropped one; the empty read alone would not.
  EXPECT_FALSE(answering.closed());
}

}  // namespace
}  // namespace korvane::test
