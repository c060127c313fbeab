#include "clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <httplib.h>

#include "asio_step.hpp"

namespace korvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using standin::asio_step;

}  // namespace

// A method other than POST, DELETE or PUT is sent as GET, and the body is used for POST and PUT
// alone. When no response comes, the result keeps its default status 0.
HttpResult http_request(const std::string& host, std::uint16_t port, const std::string& method, const std::string& path,
                        const std::optional<std::string>& token, const std::string& body) {
  httplib::Client cli(host, port);
  cli.set_connection_timeout(3, 0);
  cli.set_read_timeout(5, 0);
  httplib::Headers headers;
  if (token) headers.emplace("X-OD7-Auth", *token);
  auto res = [&] {
    if (method == "POST") return cli.Post(path.c_str(), headers, body, "application/json");
    if (method == "DELETE") return cli.Delete(path.c_str(), headers);
    if (method == "PUT") return cli.Put(path.c_str(), headers, body, "application/json");
    return cli.Get(path.c_str(), headers);
  }();
  if (!res) return {};
  return {res->status, res->body};
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit, bool* closed) {
  if (closed) *closed = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on oversized input
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in 50 ms steps bounds how far the call can run past its limit. An error from recv,
    // such as a reset, counts as closed like an orderly end.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool raw_frame_closes(std::uint16_t port, const std::string& frame, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) {
    ::close(fd);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  bool sent = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    // A client may only send frames once the 101 answer is complete.
    if (!sent && got.find("\r\n\r\n") != std::string::npos) {
      if (got.rfind("HTTP/1.1 101", 0) != 0) break;
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      sent = true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      // A close counts once the frame has gone out; a connection that ended during the upgrade
      // returns false.
      return sent;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return false;
}

// The io_context comes first because the stream is built from it and must be destroyed before it.
// open allows sends and reads; closed is set by a failed read that was not a timeout. Both are
// false before connecting and after a timeout.
struct HubClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool open = false;
  bool closed = false;
};

HubClient::HubClient() : impl_(std::make_unique<Impl>()) {}

HubClient::~HubClient() {
  if (impl_->open) {
    // A peer that does not answer the close holds the destructor up for about one second, and the
    // result is ignored.
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(1));
    asio_step(impl_->ioc, [&](auto h) { impl_->ws.async_close(websocket::close_code::normal, h); });
  }
}

bool HubClient::connect(const std::string& host, std::uint16_t port, const std::string& target) {
  error_code ec;
  // The host must be a numeric address: a name such as localhost does not parse and gives false.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  auto& lowest = beast::get_lowest_layer(impl_->ws);
  lowest.expires_after(std::chrono::seconds(5));
  if (asio_step(impl_->ioc, [&](auto h) { lowest.async_connect(tcp::endpoint(addr, port), h); })) return false;
  lowest.expires_after(std::chrono::seconds(5));
  const std::string host_header = host + ":" + std::to_string(port);
  if (asio_step(impl_->ioc, [&](auto h) { impl_->ws.async_handshake(host_header, target, h); })) return false;
  impl_->open = true;
  return true;
}

bool HubClient::send_text(const std::string& text) {
  if (!impl_->open) return false;
  // The stream remembers this mode, so it is set before each write; otherwise text sent after
  // send_binary would go out as a binary frame.
  impl_->ws.text(true);
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
  return !asio_step(impl_->ioc, [&](auto h) { impl_->ws.async_write(asio::buffer(text), h); });
}

bool HubClient::send_binary(const std::string& data) {
  if (!impl_->open) return false;
  impl_->ws.binary(true);
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
  return !asio_step(impl_->ioc, [&](auto h) { impl_->ws.async_write(asio::buffer(data), h); });
}

std::optional<nlohmann::json> HubClient::read_json(std::chrono::milliseconds limit) {
  if (!impl_->open) return std::nullopt;
  beast::get_lowest_layer(impl_->ws).expires_after(limit);
  if (auto ec = asio_step(impl_->ioc, [&](auto h) { impl_->ws.async_read(impl_->buffer, h); })) {
    // A timeout closes the stream too, so any failure ends the session here.
    impl_->open = false;
    impl_->closed = ec != beast::error::timeout;
    return std::nullopt;
  }
  // Text that is not JSON gives a discarded value, not an empty optional, which is kept for a lost
  // or silent connection.
  auto doc = nlohmann::json::parse(beast::buffers_to_string(impl_->buffer.data()), nullptr, false);
  // async_read appends to the buffer, so a message left in it would run into the next one.
  impl_->buffer.consume(impl_->buffer.size());
  return doc;
}

std::optional<nlohmann::json> HubClient::read_type(const std::string& type, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole search: with 5000 ms and an unrelated frame after 2000 ms, the
    // next read gets 3000. Frames of other types are dropped, and a read that times out ends the
    // session.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = read_json(left);
    if (!msg) return std::nullopt;
    // value() throws on anything but an object, so the kind is checked first.
    if (msg->is_object() && msg->value("type", "") == type) return msg;
  }
}

bool HubClient::closed() const { return impl_->closed; }

}  // namespace korvane::test
