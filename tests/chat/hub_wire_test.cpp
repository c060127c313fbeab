// The hub's message texts, the frame reader and the two small text rules, as
// tables; and the channel the window and the worker share.
#include <gtest/gtest.h>

#include <thread>

#include "secure_chat/webhub/channel.h"
#include "secure_chat/webhub/hub_wire.h"
#include "util/text.h"

namespace korvane::secure_chat::webhub {
namespace {

// The receive time handed to the reader. It shows up in an expected event wherever the frame has
// no usable "at".
constexpr int64_t kNow = 1765000000123;

// Whole texts are compared, so key order, spacing and letter case all count. A register frame
// keeps its ids as given, while a chat message lower-cases them: "E60C4A7D21" goes out as
// "e60c4a7d21".
TEST(HubWire, SentMessagesAreCompactWithKeysInByteOrder) {
  EXPECT_EQ(auth_frame("t0k"), R"({"token":"t0k","type":"auth"})");
  EXPECT_EQ(auth_frame(""), R"({"token":"","type":"auth"})");
  EXPECT_EQ(register_frame("8F3E2A91C4", "C787FE743FEAC558"),
            R"({"networkId":"C7D3A1F0E8B24A61","peerId":"8F3E2A91C4","type":"register"})");
  EXPECT_EQ(chat_message_frame("C787FE743FEAC558", "8F3E2A91C4", "E60C4A7D21", "Ann Marie", "Hi \"you\"\n\tü"),
            R"({"body":"Hi \"you\"\n\tü","networkId":"c7d3a1f0e8b24a61","senderId":"8f3e2a91c4",)"
            R"("senderName":"Ann Marie","targetId":"e60c4a7d21","type":"chat_message"})");
  // Bytes that are not UTF-8 are replaced instead of failing the send.
  EXPECT_EQ(chat_message_frame("n", "s", "t", "x", "a\xff"),
            R"({"body":"a�","networkId":"n","senderId":"s","senderName":"x","targetId":"t","type":"chat_message"})");
}

// Each row gives a frame and the event it must become, or nullopt when it is to be ignored. A chat
// field that is absent or of the wrong type turns into an empty string instead of rejecting the
// frame.
TEST(HubWire, FrameReader) {
  using Chat = HubEvent::Chat;
  using Delivered = HubEvent::Delivered;
  struct Case {
    const char* frame;
    std::optional<HubEvent> expected;
  };
  // The "at" rows walk along the edge of int64_t: 9223372036854775807 is kept, one more falls back
  // to kNow, and so do strings and fractions, while -5 passes. Sender and target ids come out in
  // lower case, but the network id stays as sent. A delivery read from a frame has no message id,
  // hence the empty last field.
  const Case cases[] = {
      {R"({"type":"chat_message","networkId":"C7D3","senderId":"E60C4A7D21","senderName":"Echo","body":"Hi","at":42})",
       HubEvent{Chat{{"C7D3", "e60c4a7d21", "Echo", "Hi", 42}}}},
      {R"({"type":"chat_message","senderId":"a"})", HubEvent{Chat{{"", "a", "", "", kNow}}}},
      {R"({"type":"chat_message","at":"42"})", HubEvent{Chat{{"", "", "", "", kNow}}}},
      {R"({"type":"chat_message","at":42.5})", HubEvent{Chat{{"", "", "", "", kNow}}}},
      {R"({"type":"chat_message","at":-5})", HubEvent{Chat{{"", "", "", "", -5}}}},
      {R"({"type":"chat_message","at":9223372036854775807})", HubEvent{Chat{{"", "", "", "", 9223372036854775807}}}},
      {R"({"type":"chat_message","at":9223372036854775808})", HubEvent{Chat{{"", "", "", "", kNow}}}},
      {R"({"type":"chat_message","at":18446744073709551616})", HubEvent{Chat{{"", "", "", "", kNow}}}},
      {R"({"type":"chat_message","body":7,"senderName":null,"networkId":["x"]})",
       HubEvent{Chat{{"", "", "", "", kNow}}}},
      {R"({"type":"chat_delivery","targetId":"E60C4A7D21","delivered":true})",
       HubEvent{Delivered{"e60c4a7d21", true, {}}}},
      {R"({"type":"chat_delivery","targetId":"E60C4A7D21"})", HubEvent{Delivered{"e60c4a7d21", false, {}}}},
      {R"({"type":"chat_delivery","delivered":"true"})", HubEvent{Delivered{"", false, {}}}},
      {R"({"type":"error","error":"x"})", std::nullopt},
      {R"({"type":"CHAT_MESSAGE"})", std::nullopt},
      {R"({"body":"no type"})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"(["chat_message"])", std::nullopt},
      {R"("chat_message")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  // The frame is printed on failure, as the rows carry no names.
  for (const auto& c : cases) EXPECT_EQ(read_hub_frame(c.frame, kNow), c.expected) << c.frame;

  // Nesting beyond the reader's depth limit is refused, not recursed into.
  std::string deep(100000, '[');
  EXPECT_EQ(read_hub_frame(deep, kNow), std::nullopt);
}

// There are three outcomes: true, false, or nullopt for a frame that is no delivery answer at all.
// Only the JSON value true confirms, so a missing flag or the number 1 counts as not delivered.
TEST(HubWire, DeliveryAnswer) {
  EXPECT_EQ(read_delivery_answer(R"({"type":"chat_delivery","delivered":true})"), true);
  EXPECT_EQ(read_delivery_answer(R"({"type":"chat_delivery","delivered":false})"), false);
  EXPECT_EQ(read_delivery_answer(R"({"type":"chat_delivery"})"), false);
  EXPECT_EQ(read_delivery_answer(R"({"type":"chat_delivery","delivered":1})"), false);
  EXPECT_EQ(read_delivery_answer(R"({"type":"error","delivered":true})"), std::nullopt);
  EXPECT_EQ(read_delivery_answer("[]"), std::nullopt);
}

TEST(HubWire, LoopbackHost) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"localhost", true},  {" localhost \t", true}, {"::1", true},
      {"\n::1 ", true},    {"LOCALHOST", false}, {"127.0.0.2", false},    {"127.0.0.1/8", false},
      {"[::1]", false},    {"", false},          {"10.0.0.5", false},     {"localhost.", false},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(is_loopback_host(host), expected) << '"' << host << '"';
}

TEST(HubWire, QueryComponentEncoding) {
  // Encoding works on bytes, not characters, so "é" becomes the two escapes %C3%A9. The pairs hold
  // std::string because one input starts with a zero byte, which would end a C string; its length
  // of 3 is passed explicitly.
  const std::pair<std::string, std::string> cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"é", "%C3%A9"},
      {"", ""},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_encode(text), expected) << text;
  EXPECT_EQ(hub_auth_target("a b"), "/?auth=a%20b");
  // An empty token still leaves the parameter in the target.
  EXPECT_EQ(hub_auth_target(""), "/?auth=");
}

TEST(HubChannel, FifoNonBlockingAndEndsOnBothSides) {
  auto [tx, rx] = make_channel<int>();
  // An empty channel with a live sender answers at once with nothing.
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.try_receive(), i);

  // Senders on other threads; the receiver sees everything, then the end.
  std::thread sender([copy = tx] {
    for (int i = 0; i < 100; ++i) copy.send(i);
  });
  int received = 0;
  while (received < 100) {
    if (rx.receive_for(std::chrono::seconds(5))) ++received;
  }
  sender.join();                // its copy of the sender is gone only once the thread has ended
  EXPECT_FALSE(rx.finished());  // `tx` still exists
  { auto gone = std::move(tx); }
  // The block above moved the last sender into a local that died at the closing brace. With the
  // queue drained as well, the receiver is at its end.
  EXPECT_TRUE(rx.finished());
  EXPECT_EQ(rx.receive_for(std::chrono::seconds(5)), std::nullopt);  // returns at once

  // A send after the receiver is gone fails instead of piling up.
  auto [tx2, rx2] = make_channel<std::string>();
  // A predicate that accepts everything still finds nothing in an empty queue, so the hit two
  // lines on must come from the stored "x".
  EXPECT_TRUE(rx2.any_pending([](const std::string&) { return true; }) == false);
  tx2.send("x");
  EXPECT_TRUE(rx2.any_pending([](const std::string& s) { return s == "x"; }));
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send("y"));
}

}  // namespace
}  // namespace korvane::secure_chat::webhub
