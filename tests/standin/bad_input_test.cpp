// Hostile or broken input gets a client error or a closed connection, and the
// stand-in keeps serving afterwards.
#include "standin_fixture.hpp"

namespace korvane::test {
namespace {

// Without a line break, find returns npos and substr keeps the whole text, so an empty response
// stays empty.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

class BadInputTest : public StandinTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(standin().running()) << standin().output();
    EXPECT_EQ(get("/status").status, 200);
  }
  // Builds a well-formed request with a valid token, so that a case fails only for the one thing
  // it breaks. Content-Length comes from the real body size. Each extra header must bring its own
  // line ending, because the blank line that ends the headers follows directly.
  std::string request(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& extra_headers = "") {
    return "" + method + " " + path + " HTTP/1.1\r\nHost: x\r\nX-OD7-Auth: " + standin().token() +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
           body;
  }
};

TEST_F(BadInputTest, HttpRequestsTable) {
  // 2 << 20 is 2,097,152 bytes, twice the limit. The chunked case writes the same size in hex, as
  // 200000.
  const std::string big(2 << 20, 'x');
  // 200,000 bytes in all, well under 1 MiB, so the size limit doesn't stop it and the nesting
  // itself has to be refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string relay = "/controller/comms/chat/relay";
  const std::string join = "/network/0123456789abcdef";
  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;  // status line prefix; "" for a closed connection
  };
  // Some cases carry no token, yet the chunked body expects 413 and the negative length 400, so
  // size and framing are judged before the token. The upgrade on /status also has none, and gets
  // the API's usual 401. Binary noise passes its length because the text starts with a zero byte,
  // which would otherwise end it at once.
  const Case cases[] = {
      {"body over 1 MiB", request("POST", relay, big), "HTTP/1.1 413"},
      {"join body over 1 MiB", request("POST", join, big), "HTTP/1.1 413"},
      {"chunked body over 1 MiB",
       "POST " + relay + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           big.substr(0, 0x200000) + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"header over 16 KiB", request("GET", "/status", "", "X-Pad: " + std::string(20000, 'p') + "\r\n"),
       "HTTP/1.1 413"},
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"binary noise", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9), "HTTP/1.1 400"},
      {"bad content length", "POST " + relay + " HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400"},
      {"relay malformed JSON", request("POST", relay, "{\"targetId\":"), "HTTP/1.1 400"},
      {"relay not an object", request("POST", relay, "[1,2,3]"), "HTTP/1.1 400"},
      {"relay deep nesting", request("POST", relay, deep), "HTTP/1.1 400"},
      {"relay wrong types", request("POST", relay, R"({"targetId":5,"body":"x"})"), "HTTP/1.1 400"},
      {"relay body not text", request("POST", relay, R"({"targetId":"8f3e2a91c4","body":{"a":1}})"), "HTTP/1.1 400"},
      {"relay without target", request("POST", relay, R"({"body":"x"})"), "HTTP/1.1 400"},
      {"relay invalid UTF-8", request("POST", relay, "{\"targetId\":\"8f3e2a91c4\",\"body\":\"\xff\xfe\"}"),
       "HTTP/1.1 400"},
      {"join deep nesting", request("POST", join, deep), "HTTP/1.1 400"},
      {"join wrong type", request("POST", join, R"({"allowGlobal":null})"), "HTTP/1.1 400"},
      {"unknown path", request("GET", "/etc/passwd", ""), "HTTP/1.1 404"},
      {"dot segments", request("GET", "/../status", ""), "HTTP/1.1 404"},
      {"absolute target", request("GET", "http://127.0.0.1/status", ""), "HTTP/1.1 400"},
      {"unknown method", request("BREW", "/status", ""), "HTTP/1.1 405"},
      // The hub shares the API port at "/"; other paths stay API requests.
      {"websocket upgrade on the API port",
       "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade, close\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101"},
      {"websocket upgrade on an API path",
       "GET /status HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade, close\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    const std::string response = raw_exchange(standin().port(), c.bytes);
    if (std::string(c.expect).empty()) {
      EXPECT_TRUE(response.empty()) << c.name << ": " << status_line(response);
    } else {
      // Only the start is compared, so the reason phrase after the status code may vary.
      EXPECT_EQ(status_line(response).rfind(c.expect, 0), 0u) << c.name << ": " << status_line(response);
    }
  }
}

TEST_F(BadInputTest, HubRejectsPlainHttpAndOtherPaths) {
  // 426 means Upgrade Required: the hub's own port speaks WebSocket only, so a plain GET is told
  // to upgrade.
  EXPECT_EQ(
      status_line(raw_exchange(standin().webhub_port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")).rfind("HTTP/1.1 426", 0),
      0u);
  HubClient other_path;
  EXPECT_FALSE(other_path.connect("127.0.0.1", standin().webhub_port(), "/admin"));
  EXPECT_EQ(raw_exchange(standin().webhub_port(), "\x16\x03\x01\x02\x00garbage").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(BadInputTest, HubSurvivesBadMessagesAndClosesOnBrokenFrames) {
  HubClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", standin().webhub_port()));
  // Readable but wrong messages get an error answer; the session goes on.
  for (const std::string text :
       {"not json", "[1]", "{}", R"({"type":7})", R"({"type":"dance"})", R"({"type":"chat_message","targetId":5})"}) {
    // The texts go from unparsable through a non-object and a missing, mistyped or unknown type to
    // a known type with a bad field. One connection serves them all, so an answer that closed it
    // would fail the next send.
    ASSERT_TRUE(client.send_text(text));
    auto answer = client.read_json();
    ASSERT_TRUE(answer) << text;
    EXPECT_EQ((*answer)["type"], "error") << text;
  }
  EXPECT_TRUE(client.send_binary("\x01\x02"));  // ignored
  // This ID is well formed but belongs to no peer, so the answer is a delivery report with false,
  // not an error as for the number 5 above.
  ASSERT_TRUE(client.send_json({{"type", "chat_message"}, {"targetId", "0000000000"}, {"body", "x"}}));
  EXPECT_EQ((*client.read_type("chat_delivery"))["delivered"], false);

  // A message over 1 MiB ends the session.
  HubClient big;
  ASSERT_TRUE(big.connect("127.0.0.1", standin().webhub_port()));
  // 1,048,586 bytes, ten over the limit. The send result isn't checked, since the hub may close
  // before everything has arrived.
  big.send_text(std::string((1 << 20) + 10, 'a'));
  EXPECT_FALSE(big.read_json());
  EXPECT_TRUE(big.closed());

  // Frames that break the protocol close the connection: an unmasked client
  // frame, a reserved opcode, and a length beyond 63 bits.
  const std::string frames[] = {std::string("\x81\x05hello", 7), std::string("\x83\x80\x00\x00\x00\x00", 6),
                                std::string("\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00", 14)};
  // Byte 0x81 is a final text frame, and 0x05 after it has no mask bit. 0x83 carries opcode 3,
  // which is reserved. In the last frame 0xff means masked with a 64-bit length, whose top bit
  // must be zero but is set. The explicit sizes keep the embedded zero bytes; 7, 6 or 14 in a
  // failure message tells which frame it was.
  for (const auto& frame : frames) EXPECT_TRUE(raw_frame_closes(standin().webhub_port(), frame)) << frame.size();
}

}  // namespace
}  // namespace korvane::test
