#pragma once
// A loopback TCP server that answers one connection with whatever bytes a test
// scripts, well formed or not, and keeps what the client sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/unique_fd.h"

namespace korvane::test {

class ScriptedServer {
 public:
  // Writes the answer on the accepted socket.
  using Script = std::function<void(int fd)>;

  // Listens on the loopback address of `family` (AF_INET or AF_INET6) at a free port.
  explicit ScriptedServer(int family = AF_INET) : listener_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (listener_.get() < 0 || ::bind(listener_.get(), addr, len) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), addr, &len) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(addr)->sin_port);
  }
  ~ScriptedServer() { wait(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }

  // Accepts the next connection (giving up after a few seconds), reads the
  // request whole, runs `script` and closes.
  void serve(Script script) {
    wait();
    request_.clear();
    thread_ = std::thread([this, script = std::move(script)] {
      if (!readable(listener_.get(), 5000)) return;
      const UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) return;
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      read_request(fd.get());
      script(fd.get());
    });
  }

  // What the client sent on the last connection served (waits for its end).
  const std::string& request() {
    wait();
    return request_;
  }

  // Scripts.
  static Script whole(std::string answer) {
    return [answer](int fd) { send_bytes(fd, answer); };
  }
  static Script byte_by_byte(std::string answer) {
    return [answer](int fd) {
      for (const char c : answer) send_bytes(fd, std::string_view(&c, 1));
    };
  }
  // Sends `answer`, then keeps the connection open until the client closes it.
  static Script then_hold(std::string answer) {
    return [answer](int fd) {
      send_bytes(fd, answer);
      drain_until_closed(fd);
    };
  }
  // Sends `head`, then a byte every `gap` until the client closes.
  static Script drip(std::string head, std::chrono::milliseconds gap) {
    return [head, gap](int fd) {
      send_bytes(fd, head);
      while (!readable(fd, static_cast<int>(gap.count()))) {
        if (!send_bytes(fd, " ")) return;
      }
    };
  }

 private:
  static bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  static bool send_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static void drain_until_closed(int fd) {
    char buffer[256];
    while (readable(fd, 10000) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  // The head, then as many body bytes as its Content-Length says.
  void read_request(int fd) {
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (request_.size() < wanted && readable(fd, 5000)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request_.append(buffer, static_cast<size_t>(n));
      const size_t end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t field = request_.find("\r\nContent-Length: ");
      wanted = end + 4 + (field < end ? std::stoul(request_.substr(field + 18)) : 0);
    }
  }

  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

}  // namespace korvane::test
