// The direct send to a contact's hub: which ports are tried, what counts as a
// confirmation, and that the token only ever goes to the own hub.
#include <gtest/gtest.h>

#include "hub_test_server.hpp"
#include "secure_chat/webhub/channel.h"
#include "secure_chat/webhub/hub_worker.h"
#include "support/sockets.h"

namespace korvane::secure_chat::webhub {
namespace {

using test::closed_port;
using test::confirm_chat;
using test::TestHub;

const std::string kMessage = R"({"body":"hi","networkId":"c7d3a1f0e8b24a61","senderId":"8f3e2a91c4","senderName":"Me",)"
                             R"("targetId":"e60c4a7d21","type":"chat_message"})";

bool send(const OwnHub& own, const std::string& host, const std::vector<uint16_t>& ports) {
  return send_chat_remote(own, host, ports, "C7D3A1F0E8B24A61", "8F3E2A91C4", "E60C4A7D21", "Me", "hi");
}

// Only a loopback host at the own hub's port is the own hub. Any other port
// on loopback may be another user's listener, named by a card or a contact.
TEST(DirectSend, TheTokenGoesOnlyToTheOwnHub) {
  struct Case {
    const char* listen;
    const char* host;
    const char* token;
    bool own_port;  // the own hub is the listener's port, or some other port
    bool authenticates;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2", "secret", true, false},   // another node: no token anywhere
      {"127.0.0.1", "127.0.0.1", "", true, false},         // loopback, but nothing to send
      {"127.0.0.1", "127.0.0.1", "secret", false, false},  // a card naming a local port
      {"127.0.0.1", "localhost", "secret", false, false},
      {"127.0.0.1", " 127.0.0.1 ", "secret", true, true},
      {"127.0.0.1", "localhost", "secret", true, true},
      {"127.0.0.1", "::1", "secret", true, true},  // connects to the own hub's address, not [::1]
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " token \"" + c.token + "\" own port " + (c.own_port ? "yes" : "no"));
    TestHub hub(confirm_chat(true), c.listen);
    const OwnHub own{c.token, "127.0.0.1", c.own_port ? hub.port() : closed_port()};
    EXPECT_TRUE(send(own, c.host, {hub.port()}));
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
  // Refused, declined (the own hub), then confirmed after unrelated frames.
  EXPECT_TRUE(send({"", "127.0.0.1", 0}, "127.0.0.2", {closed_port()}) == false);
  EXPECT_TRUE(
      send({"tok", "127.0.0.1", declines.port()}, "127.0.0.1", {closed_port(), declines.port(), chatty.port()}));
  EXPECT_EQ(declines.frames().size(), 3u);
  EXPECT_EQ(chatty.frames().size(), 1u);

  // A hub that never answers is given up after its wait.
  EXPECT_FALSE(send({"tok", "127.0.0.1", closes.port()}, "127.0.0.1", {closes.port()}));
  EXPECT_EQ(closes.frames().size(), 3u);
  EXPECT_FALSE(send({"tok", "127.0.0.1", closes.port()}, "127.0.0.1", {}));
}

TEST(DirectSend, AClosedSessionEndsTheWaitOnThatPort) {
  TestHub confirms(confirm_chat(true));
  TestHub hangs_up;
  // Closes each session as soon as the message arrives.
  std::thread closer([&] {
    if (hangs_up.wait_frames(3)) hangs_up.send_close();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(send({"tok", "127.0.0.1", hangs_up.port()}, "127.0.0.1", {hangs_up.port(), confirms.port()}));
  closer.join();
  EXPECT_EQ(confirms.frames().size(), 1u);
  // Well below the 3 s answer wait: the close frame ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

// Direct sends share a small pool: one that finds every worker busy and the
// queue full is reported undelivered at once, so the window can relay it.
TEST(DirectSend, ASendThatCannotBeQueuedFailsAtOnce) {
  TestHub silent([](const std::string&) -> std::vector<std::string> { return {}; });
  WorkPool pool(1, 1);
  auto [events, received] = make_channel<HubEvent>();
  for (uint64_t id = 1; id <= 3; ++id) {
    start_direct_send(pool, OwnHub{},
                      {"127.0.0.1", {silent.port()}, "C7D3A1F0E8B24A61", "8F3E2A91C4", "E60C4A7D21", "Me", "hi", id},
                      events);
  }
  // One running and one waiting, each held for the hub's answer wait: the
  // third is refused before either of them reports.
  std::vector<HubEvent> got;
  while (got.size() < 3) {
    auto e = received.receive_for(std::chrono::seconds(20));
    ASSERT_TRUE(e);
    got.push_back(std::move(*e));
  }
  EXPECT_EQ(got, (std::vector<HubEvent>{{HubEvent::Delivered{"E60C4A7D21", false, 3}},
                                        {HubEvent::Delivered{"E60C4A7D21", false, 1}},
                                        {HubEvent::Delivered{"E60C4A7D21", false, 2}}}));
  EXPECT_EQ(silent.targets().size(), 2u);
}

}  // namespace
}  // namespace korvane::secure_chat::webhub
