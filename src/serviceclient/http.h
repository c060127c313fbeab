#pragma once
// The one HTTP client of the program: plain http over a socket of its own,
// never through a proxy, one request per connection, a time limit on the whole
// exchange (connecting included) and a cap on the answer's size. No redirect
// is followed: a 3xx answer is the answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::http {

// The service's auth header.
inline constexpr char kAuthHeader[] = "X-OD7-Auth";

// Answers of the local service: room for a node in thousands of networks.
inline constexpr size_t kServiceAnswerLimit = size_t{32} << 20;

enum class Method { Get, Post, Delete };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in the auth header when given (even empty); callers decide where it may go.
  std::optional<std::string> auth_token;
  std::string body;  // sent for Post, as it is, with no content type
  std::chrono::milliseconds limit{2000};
  size_t max_answer_bytes = kServiceAnswerLimit;
  // False: an answer with a status of 400 or above gives its status and no
  // body, without reading the body at all.
  bool read_error_body = true;
};

struct Answer {
  uint16_t status = 0;
  std::string body;  // raw bytes, whatever the status
};

// An answer, or why there is none.
struct Exchange {
  std::optional<Answer> answer;
  std::string failure;  // empty when there is an answer
};

// Sends the request and reads its answer on the calling thread, within the
// request's limit.
Exchange exchange(const Request& request);

// Nothing when no answer came within the limit (refused, timed out, broken,
// malformed) or its body grew past `max_answer_bytes`.
inline std::optional<Answer> perform(const Request& request) { return exchange(request).answer; }

}  // namespace korvane::http
