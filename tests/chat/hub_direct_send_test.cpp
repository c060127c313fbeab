// The direct send to a contact's hub: which ports are tried, what counts as a
// confirmation, and that the token only ever goes to a loopback hub.
#include <gtest/gtest.h>

#include "hub_test_server.hpp"
#include "secure_chat/webhub/hub_worker.h"
#include "support/sockets.h"

namespace korvane::secure_chat::webhub {
namespace {

using test::closed_port;
using test::confirm_chat;
using test::TestHub;

const std::string kMessage =
    R"({"body":"hi","networkId":"c7d3a1f0e8b24a61","senderId":"8f3e2a91c4","senderName":"Me",)"
    R"("targetId":"e60c4a7d21","type":"chat_message"})";

bool send(const std::string& token, const std::string& host, const std::vector<uint16_t>& ports) {
  return send_chat_remote(token, host, ports, "C7D3A1F0E8B24A61", "8F3E2A91C4", "E60C4A7D21", "Me", "hi");
}

TEST(DirectSend, TheTokenGoesOnlyToALoopbackHub) {
  struct Case {
    const char* listen;
    const char* host;
    const char* token;
    bool authenticates;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2", "secret", false},  // another node: no token anywhere
      {"127.0.0.1", "127.0.0.1", "", false},        // loopback, but nothing to send
      {"127.0.0.1", " 127.0.0.1 ", "secret", true},
      {"127.0.0.1", "localhost", "secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " token \"" + c.token + "\"");
    TestHub hub(confirm_chat(true), c.listen);
    EXPECT_TRUE(send(c.token, c.host, {hub.port()}));
    if (c.authenticates) {
      EXPECT_EQ(hub.targets(), std::vector<std::string>{"/?auth=secret"});
      ASSERT_EQ(hub.frames().size(), 3u);
      EXPECT_EQ(hub.frames()[0], R"({"token":"secret","type":"auth"})");
      EXPECT_EQ(hub.frames()[2], kMessage);
    } else {
      EXPECT_EQ(hub.targets(), std::vector<std::string>{"/"});
      EXPECT_EQ(hub.frames(), std::vector<std::string>{kMessage});
    }
  }
}

TEST(DirectSend, MovesOnUntilAPortConfirms) {
  TestHub declines(confirm_chat(false));
  TestHub closes([](const std::string&) -> std::vector<std::string> { return {}; });
  TestHub chatty([](const std::string&) -> std::vector<std::string> {
    return {"not json", R"({"type":"error"})", R"({"type":"chat_delivery","delivered":true})"};
  });
  // Refused, declined, then confirmed after unrelated frames.
  EXPECT_TRUE(send("", "127.0.0.2", {closed_port()}) == false);
  EXPECT_TRUE(send("tok", "127.0.0.1", {closed_port(), declines.port(), chatty.port()}));
  EXPECT_EQ(declines.frames().size(), 3u);
  EXPECT_EQ(chatty.frames().size(), 3u);

  // A hub that never answers is given up after its wait.
  EXPECT_FALSE(send("tok", "127.0.0.1", {closes.port()}));
  EXPECT_EQ(closes.frames().size(), 3u);
  EXPECT_FALSE(send("tok", "127.0.0.1", {}));
}

TEST(DirectSend, AClosedSessionEndsTheWaitOnThatPort) {
  TestHub confirms(confirm_chat(true));
  TestHub hangs_up;
  // Closes each session as soon as the message arrives.
  std::thread closer([&] {
    if (hangs_up.wait_frames(3)) hangs_up.send_close();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(send("tok", "127.0.0.1", {hangs_up.port(), confirms.port()}));
  closer.join();
  EXPECT_EQ(confirms.frames().size(), 3u);
  // Well below the 3 s answer wait: the close frame ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace korvane::secure_chat::webhub
