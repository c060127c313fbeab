/*
 * Opens TCP connections to numeric addresses within a time limit. tcp_connect turns the text into
 * a socket address, starts a non-blocking connect and, if that is still in progress, has
 * wait_connected poll for the outcome. No name is looked up, so the poll is the one wait the limit
 * has to cover. tcp_connect_succeeds takes the same path and keeps only whether a descriptor came
 * back.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/tcp_probe.h"
#include "util/unique_fd.h"

namespace korvane {

namespace {

struct NumericAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<uint16_t> parse_port_digits(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The digits must fill the whole text: "80x" stops before the end, "65536" is over the limit,
  // and "0" passes.
  if (text.empty() || ec != std::errc() || ptr != end || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Numeric socket addresses only: "1.2.3.4:80" or "[::1]:80".
std::optional<NumericAddress> parse_socket_address(const std::string& text) {
  NumericAddress out;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:80" the match is at 4, so the address is the 3 characters from 1 and the port
    // starts at 6.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    const auto port = parse_port_digits(std::string_view(text).substr(close + 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (!port || ::inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  // An IPv6 address without brackets also splits at its last colon, but then fails the IPv4 parse
  // below.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = parse_port_digits(std::string_view(text).substr(colon + 1));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (!port || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

bool wait_connected(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Worked out again each round, so an interrupted poll does not restart the full timeout. Less
    // than a whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // poll also wakes when the connection attempt failed; SO_ERROR tells the two outcomes apart.
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

}  // namespace

UniqueFd tcp_connect(const std::string& host_port, int timeout_ms) {
  const auto address = parse_socket_address(host_port);
  if (!address) return UniqueFd();
  UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) == 0) return fd;
  // EINPROGRESS is the normal answer of a non-blocking connect; another error is final and is not
  // waited on.
  if (errno != EINPROGRESS || !wait_connected(fd.get(), timeout_ms)) return UniqueFd();
  return fd;
}

bool tcp_connect_succeeds(const std::string& host_port, int timeout_ms) {
  return tcp_connect(host_port, timeout_ms).get() >= 0;
}

}  // namespace korvane
