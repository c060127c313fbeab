/*
 * Drives http::exchange against small scripted servers and sockets on the loopback interface. A
 * test builds a Request, the server plays fixed bytes, and the resulting Exchange holds either an
 * answer or a failure text, which is compared exactly. The tables cover answer framing, size and
 * time limits, the bytes of a request and the URLs that are accepted. Failure texts are part of
 * what is tested, so rewording one in the client means changing these tables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "serviceclient/http.h"
#include "serviceclient/http_request.h"
#include "serviceclient/http_response.h"
#include "support/scripted_server.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using test::ScriptedServer;
using namespace std::chrono_literals;

// Leaves the method, time limit and size cap at the Request defaults. A missing token and an empty
// one differ: the first sends no auth field, the second sends the field with an empty value.
http::Request to(std::string url, std::optional<std::string> token = std::nullopt) {
  http::Request request;
  request.url = std::move(url);
  request.auth_token = std::move(token);
  return request;
}

// Sets a 1500 ms limit so that a server which stalls ends the test soon; callers may change it
// before the exchange.
http::Request get(uint16_t port, size_t cap = http::kServiceAnswerLimit) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  request.limit = 1500ms;
  request.max_answer_bytes = cap;
  return request;
}

// Each line is well formed and has its own name, so a refusal can come from the number of fields
// and not from their content.
std::string fields(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "X-Field-" + std::to_string(i) + ": v\r\n";
  return out;
}

// One scripted answer and its outcome. `body_or_failure` is the expected body when `status` is set
// and the expected failure text when it is 0. The small default cap of 64 bytes lets short inputs
// reach the size limit.
struct AnswerCase {
  const char* name;
  std::string answer;
  uint16_t status;  // 0: no answer, then `failure` says why
  std::string body_or_failure;
  size_t cap = 64;
  bool read_error_body = true;
};

// Every answer is tried sent whole and sent a byte per write: the reader must
// not depend on where the network cuts its input. The connection stays open
// afterwards, so an answer that is complete must be taken as complete without
// waiting for the close, and one that is not runs into the time limit.
TEST(HttpClient, AnswersAreReadExactlyOrRefusedWithTheirReason) {
  // The cap cases go one byte past 64: chunk size 41 is hex for 65, and 20 followed by 21 is 32 +
  // 33 = 65. They announce the size without sending that data, so the refusal must come from the
  // announced number. In the good chunked case the sizes 5, 6 and A (10) add up to the 21 bytes of
  // "hello, world and more". The size 10000000000000001 has 17 hex digits, one more than 64 bits
  // can hold.
  const std::vector<AnswerCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"bytes past the length are not body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, world", 200, "hello"},
      {"bare line feeds, no reason", "HTTP/1.1 200\nContent-length: 2\n\nok", 200, "ok"},
      {"agreeing repeated lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n, worl\r\nA \r\nd and more\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       200, "hello, world and more"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok"},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       200, "ok"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\nContent-Length: 4\r\n\r\nmove",
       302, "move"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, ""},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, ""},
      {"error body read", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", 404, "missing"},
      {"server error body read", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", 503, "busy"},
      {"error body left unread, even a huge one", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 99999999\r\n\r\nno",
       401, "", 64, false},
      {"declared length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", 0, "answer too large"},
      {"length too big for any number", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0,
       "answer too large"},
      {"chunk past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n", 0, "answer too large"},
      {"chunks adding up past the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n", 0,
       "answer too large"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "bad chunk size"},
      {"chunk size negative", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", 0, "bad chunk size"},
      {"chunk size empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", 0, "bad chunk size"},
      {"chunk size overflowing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\n", 0,
       "bad chunk size"},
      {"chunk size line without end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'x'), 0, "bad chunk size"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokay\r\n0\r\n\r\n", 0,
       "bad chunk end"},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0,
       "unsupported Transfer-Encoding"},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
       "unsupported Transfer-Encoding"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", 0, "bad Content-Length"},
      {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, "bad Content-Length"},
      {"lengths disagreeing", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", 0,
       "bad Content-Length"},
      {"length empty", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 0, "bad Content-Length"},
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\n\r\n", 0, "malformed header"},
      {"field without colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", 0, "malformed header"},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", 0, "malformed header"},
      {"carriage return inside a value", "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\n\r\n", 0, "malformed header"},
      {"nul inside a value", std::string("HTTP/1.1 200 OK\r\nX-A: 1\0\r\n\r\n", 28), 0, "malformed header"},
      {"too many fields", "HTTP/1.1 200 OK\r\n" + fields(101) + "\r\n", 0, "too many header fields"},
      {"a field too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 0,
       "header block too large"},
      {"endless interim answers",
       [] {
         // Builds 25-byte interim answers until their sum exceeds kMaxHeadBytes. Each is small and
         // valid by itself, so the head limit has to count across skipped answers, or a server
         // could keep the client reading interim answers without end.
         std::string s;
         while (s.size() <= http::kMaxHeadBytes) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(),
       0, "header block too large"},
      {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", 0, "malformed status line"},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", 0, "malformed status line"},
      {"status above 599", "HTTP/1.1 600 Odd\r\n\r\n", 0, "malformed status line"},
      {"no space after status", "HTTP/1.1 200OK\r\n\r\n", 0, "malformed status line"},
      {"other protocol", "ICY 200 OK\r\n\r\n", 0, "malformed status line"},
      {"other version", "HTTP/2 200\r\n\r\n", 0, "malformed status line"},
      {"not http at all", "{\"a\":1}\n", 0, "malformed status line"},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 0, "unexpected protocol switch"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, "timed out"},
      {"head never ends", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", 0, "timed out"},
      {"last chunk never comes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", 0, "timed out"},
      {"nothing at all", "", 0, "timed out"},
  };
  // One server plays all the rounds; `serve` installs a new script before each exchange.
  ScriptedServer server;
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", a byte per write" : ", whole"));
      // After the answer the script keeps the connection open and sends nothing more. `c` is
      // captured by reference, which works because the exchange with this script takes place
      // within the same loop round.
      server.serve([&c, bytewise](int fd) {
        (bytewise ? ScriptedServer::byte_by_byte(c.answer) : ScriptedServer::whole(c.answer))(fd);
        ScriptedServer::then_hold("")(fd);
      });
      auto request = get(server.port(), c.cap);
      // Set to false in one case, where a 401 declares 99999999 bytes: the status is returned with
      // an empty body, and the size cap does not turn it into a failure.
      request.read_error_body = c.read_error_body;
      // The ones left waiting on purpose wait briefly; the others have room.
      request.limit = c.body_or_failure == "timed out" ? 300ms : 3000ms;
      const http::Exchange got = http::exchange(request);
      server.request();
      // An assertion, because the checks below read the answer; a status of 0 in the table means
      // there must be none.
      ASSERT_EQ(got.answer.has_value(), c.status != 0) << got.failure;
      if (got.answer) {
        EXPECT_EQ(got.answer->status, c.status);
        EXPECT_EQ(got.answer->body, c.body_or_failure);
        EXPECT_EQ(got.failure, "");
      } else {
        EXPECT_EQ(got.failure, c.body_or_failure);
      }
    }
  }
}

// Where the connection's end is part of the answer: a body without a declared
// length runs to the close; anything else cut by a close is no answer.
TEST(HttpClient, TheCloseEndsOnlyAnUndeclaredBody) {
  // The same short body that ran into the time limit on an open connection is "answer cut short"
  // here, and silence becomes "no answer", since the close settles the matter at once. A body
  // without a declared length may fill the cap exactly: 64 bytes pass, 65 do not.
  const std::vector<AnswerCase> cases = {
      {"until close", "HTTP/1.0 200 OK\r\n\r\nuntil the close", 200, "until the close"},
      {"until close, empty", "HTTP/1.1 200 OK\r\n\r\n", 200, ""},
      {"until close, exactly the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(64, 'a'), 200, std::string(64, 'a')},
      {"until close, past the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'a'), 0, "answer too large"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, "answer cut short"},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", 0, "answer cut short"},
      {"cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", 0,
       "answer cut short"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", 0, "answer cut short"},
      {"closed without a byte", "", 0, "no answer"},
  };
  ScriptedServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(ScriptedServer::whole(c.answer));
    const http::Exchange got = http::exchange(get(server.port(), c.cap));
    ASSERT_EQ(got.answer.has_value(), c.status != 0) << got.failure;
    if (got.answer) {
      EXPECT_EQ(got.answer->status, c.status);
      EXPECT_EQ(got.answer->body, c.body_or_failure);
    } else {
      EXPECT_EQ(got.failure, c.body_or_failure);
    }
  }
}

// A server that keeps the body coming a byte at a time never holds the
// caller past its limit, whatever the framing.
TEST(HttpClient, ASlowDripEndsAtTheTimeLimit) {
  ScriptedServer server;
  // The three heads stop the client in different places: a body that runs to the close, a body of
  // declared length, and a header value that never ends.
  for (const char* head :
       {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 200 OK\r\nX-Slow:"}) {
    SCOPED_TRACE(head);
    server.serve(ScriptedServer::drip(head, 20ms));
    auto request = get(server.port());
    // The limit covers the whole exchange. Bytes come 20 ms apart, so a timeout restarted by each
    // read would never expire; the declared 100000 bytes alone would take over half an hour.
    request.limit = 300ms;
    // The server never stops on its own: only the client's limit ends this.
    const http::Exchange got = http::exchange(request);
    EXPECT_FALSE(got.answer.has_value());
    EXPECT_EQ(got.failure, "timed out");
  }
}

TEST(HttpClient, RequestsCarryOnlyWhatTheCallerGave) {
  // `expected` is the complete request, so field order, spelling and blank lines are fixed too,
  // and an added field makes the comparison fail.
  struct Case {
    http::Method method;
    std::string path;
    std::optional<std::string> token;
    std::string body;
    std::string expected;  // "{P}" for the port
  };
  // A fragment is dropped from the path. POST states a Content-Length even for an empty body,
  // while the body given to DELETE is left out. The JSON body keeps its inner spaces, which is why
  // its length is 20.
  const std::vector<Case> cases = {
      {http::Method::Get, "/status", "tok", "",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-OD7-Auth: tok\r\nConnection: close\r\n\r\n"},
      {http::Method::Get, "/peer?x=1#frag", std::nullopt, "",
       "GET /peer?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nConnection: close\r\n\r\n"},
      {http::Method::Post, "/network/8056c2e21c1d3f2a", "", R"({ "allowDNS": true })",
       "POST /network/8056c2e21c1d3f2a HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-OD7-Auth: \r\nContent-Length: 20\r\n"
       "Connection: close\r\n\r\n{ \"allowDNS\": true }"},
      {http::Method::Post, "/relay", std::nullopt, "",
       "POST /relay HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {http::Method::Delete, "/network/x", "tok", "ignored",
       "DELETE /network/x HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-OD7-Auth: tok\r\nConnection: close\r\n\r\n"},
  };
  ScriptedServer server;
  const std::string port = std::to_string(server.port());
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // The port is known only once the server listens, so it is filled in here. Three characters
    // are replaced, the length of "{P}", and just at its first occurrence; each expected text
    // holds one.
    expected.replace(expected.find("{P}"), 3, port);
    SCOPED_TRACE(expected);
    // An explicit length of 0 completes the answer without a body to wait for.
    server.serve(ScriptedServer::whole("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    http::Request request = to("http://127.0.0.1:" + port + c.path, c.token);
    request.method = c.method;
    request.body = c.body;
    const auto got = http::exchange(request);
    EXPECT_TRUE(got.answer.has_value()) << got.failure;
    EXPECT_EQ(server.request(), expected);
  }
}

// A token that would end its line is never sent: it could add fields or a
// whole second request.
TEST(HttpClient, ATokenWithALineBreakIsNotSent) {
  // The socket listens but nothing answers on it, so a request that did go out would end in a
  // different failure than the one expected below.
  test::ListeningSocket listener;
  for (const char* token : {"tok\r\nX-Other: 1", "tok\nGET / HTTP/1.1", "tok\r", "tok\x7f"}) {
    const auto got = http::exchange(to("http://127.0.0.1:" + std::to_string(listener.port()) + "/", token));
    EXPECT_FALSE(got.answer.has_value());
    EXPECT_EQ(got.failure, "unsafe header value") << token;
  }
  // The zero byte needs the explicit length 3 to get into the token. The token has to be refused
  // before connecting, or the failure would speak of the connection instead.
  EXPECT_EQ(http::exchange(to("http://127.0.0.1:1/", std::string("a\0b", 3))).failure, "unsafe header value");
}

TEST(HttpClient, UrlsNameOnlyNumericOrLoopbackHosts) {
  struct Case {
    std::string url;
    std::vector<std::string> addresses;  // empty: refused
    std::string authority;
    std::string path;
  };
  // A missing port becomes 80 in the address, while the authority repeats the host as written,
  // without a port. A query right after the host gets a "/" in front, so "?q=1" turns into
  // "/?q=1". "localhost" is matched in any letter case and gives the IPv4 address first, then the
  // IPv6 one. Other names are refused, as are the short form 127.1, a user part, IPv6 without
  // brackets, port 0, and paths holding blanks, control characters or non-ASCII bytes.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9993/status", {"127.0.0.1:9993"}, "127.0.0.1:9993", "/status"},
      {"http://10.1.2.3/", {"10.1.2.3:80"}, "10.1.2.3", "/"},
      {"http://10.1.2.3", {"10.1.2.3:80"}, "10.1.2.3", "/"},
      {"http://10.1.2.3?q=1", {"10.1.2.3:80"}, "10.1.2.3", "/?q=1"},
      {"http://[::1]:8080/a?b=c#d", {"[::1]:8080"}, "[::1]:8080", "/a?b=c"},
      {"http://[fd00::5]/x", {"[fd00::5]:80"}, "[fd00::5]", "/x"},
      {"http://localhost:9/x", {"127.0.0.1:9", "[::1]:9"}, "localhost:9", "/x"},
      {"http://LocalHost:9/x", {"127.0.0.1:9", "[::1]:9"}, "LocalHost:9", "/x"},
      {"https://127.0.0.1/", {}, "", ""},
      {"ftp://127.0.0.1/", {}, "", ""},
      {"127.0.0.1:80/", {}, "", ""},
      {"http://", {}, "", ""},
      {"http:///x", {}, "", ""},
      {"http://example.com/", {}, "", ""},
      {"http://localhost./", {}, "", ""},
      {"http://127.1/", {}, "", ""},
      {"http://user@127.0.0.1/", {}, "", ""},
      {"http://::1/", {}, "", ""},
      {"http://[::1/", {}, "", ""},
      {"http://[127.0.0.1]/", {}, "", ""},
      {"http://127.0.0.1:0/", {}, "", ""},
      {"http://127.0.0.1:65536/", {}, "", ""},
      {"http://127.0.0.1:/", {}, "", ""},
      {"http://127.0.0.1:8o/", {}, "", ""},
      {"http://127.0.0.1/a b", {}, "", ""},
      {"http://127.0.0.1/a\r\nX: y", {}, "", ""},
      {"http://127.0.0.1/\xc3\xa9", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = http::parse_url(c.url);
    // An empty address list in the table stands for a refused URL; an accepted one must yield at
    // least one address to connect to.
    ASSERT_EQ(target.has_value(), !c.addresses.empty());
    if (!target) continue;
    EXPECT_EQ(target->addresses, c.addresses);
    EXPECT_EQ(target->authority, c.authority);
    EXPECT_EQ(target->path, c.path);
  }
  // A URL that parse_url refuses reaches the caller of exchange as this failure text.
  EXPECT_EQ(http::exchange(to("http://example.com/")).failure, "unsupported URL");
}

// "localhost" is both loopback addresses: a server on the IPv6 one only is
// still reached; literal IPv6 addresses work as well.
TEST(HttpClient, LocalhostReachesEitherLoopbackAddress) {
  ScriptedServer v6(AF_INET6);
  if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  for (const std::string host : {"localhost", "[::1]"}) {
    v6.serve(ScriptedServer::whole("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"));
    const auto got = http::exchange(to("http://" + host + ":" + std::to_string(v6.port()) + "/"));
    ASSERT_TRUE(got.answer.has_value()) << host << ": " << got.failure;
    EXPECT_EQ(got.answer->body, "v6");
    // The Host field carries the name from the URL, not the address that was finally reached.
    EXPECT_NE(v6.request().find("Host: " + host + ":"), std::string::npos);
  }
}

TEST(HttpClient, NothingListeningOrNoAnswerAreTold) {
  // A port without a listener fails at once and has its own text, so callers can tell a service
  // that is not running from one that accepts but stays silent.
  const auto refused = http::exchange(get(test::closed_port()));
  EXPECT_FALSE(refused.answer.has_value());
  EXPECT_EQ(refused.failure, "connection failed");

  // Accepted by the kernel but never read or answered.
  test::ListeningSocket silent;
  auto request = get(silent.port());
  // The wait always lasts the full limit here, so it is kept short.
  request.limit = 200ms;
  const auto unanswered = http::exchange(request);
  EXPECT_FALSE(unanswered.answer.has_value());
  EXPECT_EQ(unanswered.failure, "timed out");
}

}  // namespace
}  // namespace korvane
