/*
 * Carries out one request from start to end on the calling thread: the URL is parsed, the request
 * text built, a connection opened, the text sent, and the received bytes fed to a ResponseParser
 * until it leaves State::More. One deadline, fixed at entry, is passed to each network step, so
 * time spent connecting shortens the waits that sending and reading may still make. A failure at
 * any step ends the exchange with a short text and no answer.
 */
#include "serviceclient/http.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "serviceclient/http_request.h"
#include "serviceclient/http_response.h"
#include "util/tcp_probe.h"

namespace korvane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Reads go through a small buffer: a worker's stack stays small.
constexpr size_t kReadChunk = size_t{16} << 10;

Exchange failed(std::string why) { return {std::nullopt, std::move(why)}; }

// Rounds up, so 0.3 ms left counts as 1 and a result of 0 means the deadline has passed; callers
// use that to tell a timeout from another error. The cap keeps a very long limit inside an int.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on the socket; false at the deadline or on an error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so a signal that interrupts poll does not restart the full
    // wait.
    const int left = ms_left(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    // A hang-up or socket error also gives a positive count; the caller's next send or recv then
    // reports it.
    return rc > 0;
  }
}

// The first of the target's addresses that accepts a connection in time.
UniqueFd connect_any(const Target& target, Clock::time_point deadline) {
  for (const auto& address : target.addresses) {
    const int left = ms_left(deadline);
    if (left == 0) break;
    UniqueFd fd = tcp_connect(address, left);
    if (fd.get() >= 0) return fd;
  }
  return UniqueFd();
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

Exchange read_answer(int fd, const Request& request, Clock::time_point deadline) {
  ResponseParser parser(request.max_answer_bytes, request.read_error_body);
  char buffer[kReadChunk];
  while (parser.state() == ResponseParser::State::More) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      parser.feed(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0) {
      // Moves the parser out of More whatever its phase, so the loop ends here.
      parser.close();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) return failed(ms_left(deadline) == 0 ? "timed out" : "receive failed");
    } else {
      return failed("receive failed");
    }
  }
  if (parser.state() == ResponseParser::State::Failed) return failed(parser.failure());
  return {Answer{parser.status(), parser.take_body()}, {}};
}

}  // namespace

Exchange exchange(const Request& request) {
  const auto deadline = Clock::now() + request.limit;
  const auto target = parse_url(request.url);
  if (!target) return failed("unsupported URL");
  // Built before connecting, so a refused token costs no connection.
  const auto text = request_text(request, *target);
  if (!text) return failed("unsafe header value");
  const UniqueFd fd = connect_any(*target, deadline);
  if (fd.get() < 0) return failed(ms_left(deadline) == 0 ? "timed out" : "connection failed");
  if (!send_all(fd.get(), *text, deadline)) return failed(ms_left(deadline) == 0 ? "timed out" : "send failed");
  return read_answer(fd.get(), request, deadline);
}

}  // namespace korvane::http
