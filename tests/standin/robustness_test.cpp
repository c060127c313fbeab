// No request ends the stand-in or grows it without limit: bytes that are not
// UTF-8, running out of descriptors, large relayed messages and a hub client
// that never reads.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "standin_fixture.hpp"

namespace korvane::test {
namespace {

using nlohmann::json;

// CPU time (user + system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself contain spaces or parentheses, so
  // splitting starts after the last one. Adding 2 steps over it and the space that follows.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  // The first field read here is number 3 of the stat line. Skipping 11 uses up fields 3 to 13,
  // which leaves utime (14) and stime (15) next.
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

bool strict_json(const std::string& text) {
  try {
    (void)json::parse(text).dump();  // a strict dump rejects invalid UTF-8
    return true;
  } catch (...) {
    return false;
  }
}

class RobustnessTest : public StandinTest {
 protected:
  void TearDown() override { EXPECT_TRUE(standin().running()) << standin().output(); }
};

TEST_F(RobustnessTest, BytesThatAreNotUtf8AreAnsweredInValidJson) {
  // The bytes are malformed in different ways: ff never occurs in UTF-8, c3 opens a sequence that
  // is not continued, and 80 continues one that was not opened. Ping and poll take them as
  // ordinary values, but a network id in the path is refused.
  const std::pair<std::string, int> requests[] = {
      {"/controller/comms/ping?host=%ff", 200},
      {"/controller/comms/ping?host=%c3", 200},
      {"/controller/comms/ping?host=a%80%80b", 200},
      {"/controller/comms/chat/incoming?peerId=%ff", 200},
      {"/network/%ff%ff", 400},
      {"/controller/network/%ff/member", 400},
  };
  for (const auto& [path, status] : requests) {
    auto r = get(path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_TRUE(strict_json(r.body)) << path << ": " << r.body;
    ASSERT_TRUE(standin().running()) << path << "\n" << standin().output();
  }
  auto ping = get("/controller/comms/ping?host=%ff").json();
  EXPECT_EQ(ping["reachable"], false);
  // These three bytes are U+FFFD, the replacement character, which stands in for the single bad
  // byte.
  EXPECT_EQ(ping["host"], "\xEF\xBF\xBD");
  EXPECT_EQ(get("/status").status, 200);
}

TEST_F(RobustnessTest, RelayQueueIsBoundedInBytesAndEachPollHandsOutAFewMegabytes) {
  const std::string big(900 * 1000, 'm');
  int accepted = 0, refused = 0;
  for (int i = 0; i < 30; ++i) {
    // The index in front makes each body distinct, so the drain below can detect a lost, repeated
    // or reordered message.
    json body{{"targetId", kSelf}, {"senderId", "aaaaaaaaaa"}, {"body", std::to_string(i) + big}};
    auto r = http_request("127.0.0.1", standin().port(), "POST", "/controller/comms/chat/relay", std::nullopt,
                          body.dump());
    ASSERT_EQ(r.status, 200);
    if (r.body == R"({"queued":true})") {
      EXPECT_EQ(refused, 0) << "a message was taken after one was refused";
      ++accepted;
    } else {
      EXPECT_EQ(r.body, R"({"queued":false})");
      ++refused;
    }
  }
  // With bodies of about 900 kB, the two bounds place the queue's capacity between 10 and 25
  // messages, roughly 9 to 22.5 MB, without fixing the exact limit.
  EXPECT_GE(accepted, 10);
  EXPECT_GE(refused, 5);

  // The queue drains over several polls, oldest first, each message once.
  int next = 0;
  // The poll cap ends the loop if the queue stops handing out messages; the count check after it
  // then fails.
  for (int poll = 0; poll < 40 && next < accepted; ++poll) {
    auto r = get(std::string("/controller/comms/chat/incoming?peerId=") + kSelf);
    ASSERT_EQ(r.status, 200);
    // The limit is 6,291,456 bytes, so one answer can hold six of these bodies (5.4 MB) but not
    // seven (6.3 MB).
    EXPECT_LE(r.body.size(), 6u << 20);
    const json answer = r.json();
    for (const auto& m : answer["messages"]) {
      EXPECT_EQ(m["body"], std::to_string(next) + big);
      ++next;
    }
  }
  EXPECT_EQ(next, accepted);
  EXPECT_TRUE(get(std::string("/controller/comms/chat/incoming?peerId=") + kSelf).json()["messages"].empty());
  // Room again once drained.
  json small{{"targetId", kSelf}, {"body", "again"}};
  EXPECT_EQ(http_request("127.0.0.1", standin().port(), "POST", "/controller/comms/chat/relay", std::nullopt,
                         small.dump())
                .body,
            R"({"queued":true})");
}

TEST_F(RobustnessTest, HubDropsASessionThatDoesNotRead) {
  HubClient idle;  // registers, then never reads another frame
  ASSERT_TRUE(idle.connect("127.0.0.1", standin().webhub_port(), "/?auth=" + standin().token()));
  idle.send_json({{"type", "register"}, {"peerId", kSelf}, {"networkId", kPlainNet}});
  HubClient sender;
  ASSERT_TRUE(sender.connect("127.0.0.1", standin().webhub_port()));
  // Until the registration is in, messages are not delivered.
  ASSERT_TRUE(wait_until([&] {
    sender.send_json({{"type", "chat_message"}, {"targetId", kSelf}, {"body", "sync"}});
    auto a = sender.read_type("chat_delivery");
    return a && (*a)["delivered"] == true;
  }));
  // Each message under the hub's 256 KiB limit; 80 MB in all at the most.
  const std::string big(200 * 1000, 'x');
  bool dropped = false;
  for (int i = 0; i < 400 && !dropped; ++i) {
    ASSERT_TRUE(sender.send_json({{"type", "chat_message"}, {"targetId", kSelf}, {"body", big}}));
    // Reading each answer keeps the sender's own connection from filling up, and shows that the
    // hub still serves it while the idle session is stuck.
    auto a = sender.read_type("chat_delivery");
    ASSERT_TRUE(a) << i;
    dropped = (*a)["delivered"] == false;
  }
  EXPECT_TRUE(dropped) << "80 MB queued for a client that never reads";
}

TEST(StandinLimits, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
  StandinOptions o;
  o.command_prefix = {"prlimit", "--nofile=40:40", "--"};
  StandinProcess s(o);
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) held.push_back(fd);
  }
  ASSERT_GE(held.size(), 40u);
  // Lets the burst of accepts settle first, so that only the waiting state is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = cpu_ticks(s.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = cpu_ticks(s.pid()) - before;
  // A spinning loop burns the whole 2 s (200 ticks at 100 Hz).
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "ticks used while out of descriptors";
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(wait_until([&] { return http_request("127.0.0.1", s.port(), "GET", "/status", s.token()).status == 200; },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(s.running());
}

}  // namespace
}  // namespace korvane::test
