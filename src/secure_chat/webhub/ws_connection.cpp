/*
 * Each blocking call starts a Boost.Beast asynchronous operation, then runs the connection's own
 * io_context on the calling thread until a handler stores a result or time is up. A read left
 * pending by one call may complete during a later send, and its outcome waits in `read_result` for
 * the next read. Once `broken` is set, no new operation starts. A call that gives up on a handler
 * using its local variables drops the socket first, so the handler can finish while they exist.
 */
#include "secure_chat/webhub/ws_connection.h"

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace korvane::secure_chat::webhub {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kAbandonCheck = std::chrono::milliseconds(100);

std::string host_header(const std::string& host, uint16_t port) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 8080 give
  // "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

struct WsConnection::Impl {
  // Declared first so it is destroyed last, after everything bound to it.
  asio::io_context ioc;
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  bool reading = false;
  // Filled by the read handler and emptied by read(). A new read starts only when this is empty
  // and `reading` is false, so no unread result is overwritten.
  std::optional<error_code> read_result;
  bool read_was_text = false;
  bool broken = false;

  Impl() { ws.read_message_max(kMaxHubMessage); }
  ~Impl() { drop(); }

  // Runs handlers until `done()`; false when the deadline passed, `abandon`
  // said so, or no operation is left that could make `done()` true.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline, const Abandon& abandon = {}) {
    while (!done()) {
      if (abandon && abandon()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      auto slice = deadline - now;
      // `abandon` must be asked again even when no handler runs: a 250 ms limit gives waits of at
      // most 100, 100 and 50 ms.
      if (abandon && slice > kAbandonCheck) slice = kAbandonCheck;
      // A context that ran out of work stays stopped and would return at once, without running the
      // operation just started.
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(slice);
      if (ioc.stopped() && !done()) return false;
    }
    return true;
  }

  // Closes the socket and lets every outstanding handler finish, so none
  // outlives what it refers to.
  void drop() {
    broken = true;
    error_code ignored;
    resolver.cancel();
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    // The cancelled handlers would not run on a stopped context. The run below ends as soon as no
    // work is left.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
  }

  void start_read() {
    reading = true;
    // Captures only `this` and writes only members, so it may outlast the call that started the
    // read.
    ws.async_read(buffer, [this](error_code ec, std::size_t) {
      reading = false;
      read_was_text = ws.got_text();
      read_result = ec;
    });
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() = default;

std::unique_ptr<WsConnection> WsConnection::open(const std::string& host, uint16_t port, const std::string& target,
                                                 std::chrono::milliseconds limit, const Abandon& abandon) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  std::optional<error_code> result;
  const std::string header_host = host_header(host, port);
  // Resolve, connect and handshake are chained through their handlers; `result` stays empty until
  // one fails or the handshake ends, so a single deadline covers all three.
  s.resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                           [&](error_code ec, const tcp::resolver::results_type& endpoints) {
                             if (ec) {
                               result = ec;
                               return;
                             }
                             beast::get_lowest_layer(s.ws).async_connect(endpoints, [&](error_code ec2,
                                                                                        const tcp::endpoint&) {
                               if (ec2) {
                                 result = ec2;
                                 return;
                               }
                               // Small frames go out at once rather than waiting for the previous one's ACK.
                               error_code ignored;
                               beast::get_lowest_layer(s.ws).socket().set_option(tcp::no_delay(true), ignored);
                               s.ws.async_handshake(header_host, target, [&](error_code ec3) { result = ec3; });
                             });
                           });
  const bool finished = s.run_until([&] { return result.has_value(); }, Clock::now() + limit, abandon);
  if (!finished || *result) {
    s.drop();  // runs the remaining handlers while `result` still exists
    return nullptr;
  }
  s.ws.text(true);
  return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

bool WsConnection::send_text(const std::string& text, std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (s.broken) return false;
  std::optional<error_code> wrote;
  s.ws.async_write(asio::buffer(text), [&](error_code ec, std::size_t) { wrote = ec; });
  if (!s.run_until([&] { return wrote.has_value(); }, Clock::now() + limit)) {
    s.drop();
    return false;
  }
  // A failed write leaves the stream unusable; the next read reports it.
  if (*wrote) s.broken = true;
  return !*wrote;
}

WsFrame WsConnection::read(std::chrono::milliseconds limit, const std::function<bool()>& stop_early) {
  Impl& s = *impl_;
  // A result already stored is handed out even on a broken connection, such as a frame that
  // arrived while a send was failing.
  if (s.broken && !s.read_result) return {FrameKind::Failed, {}};
  if (!s.reading && !s.read_result) s.start_read();
  s.run_until([&] { return s.read_result.has_value() || (stop_early && stop_early()); }, Clock::now() + limit);
  if (!s.read_result) return {s.broken ? FrameKind::Failed : FrameKind::TimedOut, {}};
  const error_code ec = *s.read_result;
  s.read_result.reset();
  if (!ec) {
    WsFrame frame{s.read_was_text ? FrameKind::Text : FrameKind::Other, beast::buffers_to_string(s.buffer.data())};
    // The next read appends to this buffer, so a message left here would reappear in front of the
    // following one.
    s.buffer.consume(s.buffer.size());
    if (frame.kind == FrameKind::Other) frame.text.clear();
    return frame;
  }
  s.broken = true;
  return {ec == websocket::error::closed ? FrameKind::Closed : FrameKind::Failed, {}};
}

void WsConnection::wake() {
  // Running even an empty handler ends the current wait, and the loop then tests `done()`, which
  // asks `stop_early`. Posted between calls, it stays queued until the context next runs.
  asio::post(impl_->ioc, [] {});
}

void WsConnection::close(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.broken) {
    std::optional<error_code> closed;
    s.ws.async_close(websocket::close_code::normal, [&](error_code ec) { closed = ec; });
    s.run_until([&] { return closed.has_value(); }, Clock::now() + limit);
    s.drop();  // before `closed` goes away
  }
  s.broken = true;
}

}  // namespace korvane::secure_chat::webhub
