/*
 * Checks how a client turns paths into requests and answers into a RequestResult. The clients are
 * set up by hand and talk to a loopback service, whose log shows what was really sent. Status 0
 * with an empty body is the one result for any exchange that gave no usable answer: nothing
 * listening, nothing sent, too slow, too large or not valid text. An error status from the service
 * is passed on, but without its body.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "serviceclient/http.h"
#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/sockets.h"
#include "util/text.h"

namespace korvane {
namespace {

using test::LoopbackService;

// Fills in what a sync would otherwise have to find out. The base URL ends in a slash, and the
// tests of paths rely on that when they count slashes.
ServiceClient client_for(uint16_t port, const std::string& token = "secret-token") {
  ServiceClient client({"status"});
  detail::state_of(client).auth_token_field = token;
  detail::state_of(client).port = port;
  detail::state_of(client).base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  return client;
}

// One answer from the service and what both calls make of it: expected is for http_get,
// expected_json for http_get_json, where nullopt means no JSON was accepted.
struct AnswerCase {
  int status;
  std::string body;
  RequestResult expected;
  std::optional<Json> expected_json;
};

TEST(Requests, AnswersReduceToStatusAndBody) {
  LoopbackService service;
  // Success codes keep their body and error codes lose it. The last case shows that a body which
  // is not valid UTF-8 spoils even a 200, which then becomes 0.
  const std::vector<AnswerCase> cases = {
      {200, R"({"a":1})", {200, R"({"a":1})"}, Json{{"a", 1}}},
      {200, "not json", {200, "not json"}, std::nullopt},
      {200, "", {200, ""}, std::nullopt},
      {201, R"({"a":1})", {201, R"({"a":1})"}, std::nullopt},  // only 200 counts as JSON
      {204, "", {204, ""}, std::nullopt},
      {401, "denied", {401, ""}, std::nullopt},
      {404, "missing", {404, ""}, std::nullopt},
      {500, R"({"a":1})", {500, ""}, std::nullopt},
      {200, "bad \xff text", {0, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The handler may hold the case by reference, because both requests are finished before the
    // loop moves on. Each round replaces the handler of the one before.
    service.on("GET", "/status", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    ServiceClient client = client_for(service.port());
    const RequestResult got = client.http_get("status");
    EXPECT_EQ(got.status, c.expected.status) << c.status << " " << c.body;
    EXPECT_EQ(got.body, c.expected.body) << c.status << " " << c.body;
    // Sends a second GET of its own; it does not reuse the answer above.
    EXPECT_EQ(client.http_get_json("status"), c.expected_json) << c.status << " " << c.body;
  }
}

TEST(Requests, AnswerSlowerThanTheLimitGivesNoStatus) {
  LoopbackService service;
  service.on("GET", "/status", [](const httplib::Request&, httplib::Response& res) {
    // Longer than the 2 s limit for a request, with some room to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    res.set_content("{}", "application/json");
  });
  ServiceClient client = client_for(service.port());
  const RequestResult got = client.http_get("status");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.body, "");
}

TEST(Requests, NothingListeningGivesNoStatus) {
  ServiceClient client = client_for(test::closed_port());
  EXPECT_EQ(client.http_get("status").status, 0);
  EXPECT_EQ(client.http_post("network/x", "{}").status, 0);
}

TEST(Requests, WithoutTokenOrBaseUrlNothingIsSent) {
  LoopbackService service;
  ServiceClient no_token = client_for(service.port(), "");
  ServiceClient no_url = client_for(service.port());
  // The port stays set, so this shows that a request needs the base URL and that the port alone
  // does not stand in for it.
  detail::state_of(no_url).base_url.clear();
  for (ServiceClient* client : {&no_token, &no_url}) {
    EXPECT_EQ(client->http_get("status").status, 0);
    EXPECT_EQ(client->http_post("network/x", "{}").status, 0);
    EXPECT_EQ(client->http_delete("network/x").status, 0);
    EXPECT_FALSE(client->http_get_json("status").has_value());
  }
  // Status 0 would also come from a failed attempt; only the empty log proves that nothing left
  // the client.
  EXPECT_TRUE(service.seen().empty());
}

TEST(Requests, UrlsCarryExactlyOneSlashAndEncodedOutsideText) {
  LoopbackService service;
  ServiceClient client = client_for(service.port());
  client.http_get("status");
  client.http_get("/peer");
  client.http_get("peer");
  // The encoded slash keeps outside text within one path segment, so it can't reach /status. The
  // dots may stay, since the segment is more than dots.
  client.http_get("network/" + encode_path_segment("../status"));
  // A segment of only dots would be read as a step within the path and could be resolved away, so
  // here the dots themselves are encoded.
  client.http_get("network/" + encode_path_segment(".."));
  client.http_get("network/" + encode_path_segment("."));
  // Left as they are, the & would start a second parameter and the space would break the request
  // line.
  client.http_get("controller/comms/ping?host=" + percent_encode("10.0.0.1&x=y z"));
  EXPECT_EQ(service.seen_lines(), (std::vector<std::string>{
                                      "GET /status",
                                      "GET /peer",
                                      "GET /peer",
                                      "GET /network/..%2Fstatus",
                                      "GET /network/%2E%2E",
                                      "GET /network/%2E",
                                      "GET /controller/comms/ping?host=10.0.0.1%26x%3Dy%20z",
                                  }));
  EXPECT_EQ(request_url("http://127.0.0.1:9993/", "status"), "http://127.0.0.1:9993/status");
  EXPECT_EQ(request_url("http://127.0.0.1:9993/", "/peer"), "http://127.0.0.1:9993/peer");
}

TEST(Requests, OnlyTheAuthHeaderAndTheBodyAreSent) {
  LoopbackService service;
  service.on("POST", "/network/8056c2e21c1d3f2a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"8056c2e21c1d3f2a"})", "application/json");
  });
  ServiceClient client = client_for(service.port());
  const RequestResult posted = client.http_post("network/8056c2e21c1d3f2a", R"({ "allowDNS": true })");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, R"({"id":"8056c2e21c1d3f2a"})");
  // The leading slash makes no difference: the target logged below still has exactly one.
  client.http_delete("/network/8056c2e21c1d3f2a");

  const auto seen = service.seen();
  // Has to be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({ "allowDNS": true })");
  EXPECT_EQ(seen[0].auth, "secret-token");
  // The body goes out without a Content-Type, even though it is JSON.
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/network/8056c2e21c1d3f2a");
  EXPECT_EQ(seen[1].auth, "secret-token");
}

TEST(Requests, ProxySettingsAreIgnoredForTheService) {
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9/");
  test::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9/");
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  LoopbackService service;
  service.on_json("/status", "{}");
  EXPECT_EQ(client_for(service.port()).http_get("status").status, 200);
}

// Serves `size` bytes of `fill` in 1 MiB chunks without declaring a length.
void answer_streamed(httplib::Response& res, int status, size_t size, char fill) {
  res.status = status;
  res.set_chunked_content_provider("application/json", [size, fill](size_t offset, httplib::DataSink& sink) {
    // The last chunk is whatever remains: with a size one byte over a whole number of MiB, it is a
    // single byte.
    const std::string chunk(std::min<size_t>(size - offset, size_t{1} << 20), fill);
    // A client that gives up on an answer past the cap closes the connection; returning false then
    // ends the sending.
    if (!sink.write(chunk.data(), chunk.size())) return false;
    // With no declared length, this is what tells the client that the body is complete.
    if (offset + chunk.size() == size) sink.done();
    return true;
  });
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KORVANE_SANITIZER_PACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in a nested condition because a preprocessor without __has_feature could
// not parse the call in the line above.
#define KORVANE_SANITIZER_PACE 1
#endif
#endif

// An answer larger than the cap is a failed request, whether its length is
// declared or it simply keeps coming; one that fits is read whole. An error
// status stands whatever its body.
TEST(Requests, AnswersPastTheCapGiveNoStatus) {
#if defined(KORVANE_SANITIZER_PACE)
  // 32 MiB at a sanitizer's pace, built by the server in this process and
  // read by the client, takes about as long as the 2 s request limit.
  GTEST_SKIP() << "too slow under ThreadSanitizer and AddressSanitizer";
#endif
  constexpr size_t kLimit = http::kServiceAnswerLimit;
  struct Case {
    const char* name;
    int status;
    size_t size;
    bool streamed;
    uint16_t expected_status;
  };
  // One byte decides between 200 and 0, so the cap itself is still allowed. For a 401 the size
  // doesn't matter, as its body is dropped anyway.
  const Case cases[] = {
      {"declared, one byte over", 200, kLimit + 1, false, 0},
      {"streamed, one byte over", 200, kLimit + 1, true, 0},
      {"declared, exactly the cap", 200, kLimit, false, 200},
      {"streamed, exactly the cap", 200, kLimit, true, 200},
      {"refused token, huge declared body", 401, kLimit + 1, false, 401},
      {"refused token, huge streamed body", 401, kLimit + 1, true, 401},
  };
  LoopbackService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.on("GET", "/network", [&c](const httplib::Request&, httplib::Response& res) {
      if (c.streamed) {
        answer_streamed(res, c.status, c.size, ' ');
      } else {
        res.status = c.status;
        res.set_content(std::string(c.size, ' '), "application/json");
      }
    });
    ServiceClient client = client_for(service.port());
    const RequestResult got = client.http_get("network");
    EXPECT_EQ(got.status, c.expected_status);
    // Past the cap, the part already read is thrown away as well; a caller never gets a truncated
    // body.
    EXPECT_EQ(got.body.size(), c.expected_status == 200 ? c.size : 0);
  }
}

// A service that sends its answer a byte at a time, forever, is given up at
// the request's time limit like one that never answers.
TEST(Requests, AnEndlessTrickleEndsAtTheTimeLimit) {
  LoopbackService service;
  service.on("GET", "/status", [](const httplib::Request&, httplib::Response& res) {
    // Never calls done, and sends a byte about every 50 ms, so a limit on silence alone would not
    // fire. Only a limit on the whole request ends it, after some 40 bytes, which are discarded.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Reports failure once the client has hung up, which lets the server leave this otherwise
      // endless loop.
      return sink.write(" ", 1);
    });
  });
  ServiceClient client = client_for(service.port());
  const RequestResult got = client.http_get("status");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.body, "");
}

}  // namespace
}  // namespace korvane
