#pragma once
// Plain loopback TCP sockets for reachability tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "util/unique_fd.h"

namespace korvane::test {

// A socket listening on `host` (an IPv4 loopback address) at a free port.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& host = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int fd = fd_.get();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

  uint16_t port() const { return port_; }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A loopback port that nothing listens on (it was free a moment ago).
inline uint16_t closed_port() {
  ListeningSocket probe;
  return probe.port();
}

}  // namespace korvane::test
