// All Beast server code lives here so only this file pays its compile time.
#include "net_server.hpp"

#include "request_log.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// 1 MiB, or 1048576 bytes; a request with a larger body is answered with 413.
constexpr std::size_t kMaxBody = 1 << 20;
// Hub messages are chat text: a larger one ends that session.
constexpr std::size_t kMaxHubMessage = 256u << 10;
constexpr std::uint32_t kMaxHeader = 16 * 1024;
constexpr auto kIdle = std::chrono::seconds(30);
// Applies to each port, so probing a silent host on two ports takes up to 1.6 seconds.
constexpr auto kProbeLimit = std::chrono::milliseconds(800);
// A hub session whose unsent frames pile up beyond this is not reading: drop it.
constexpr std::size_t kMaxOutboxBytes = 8u << 20;
// A second bound beside the byte limit, since very many tiny frames would use memory long before
// their text added up to 8 MiB.
constexpr std::size_t kMaxOutboxFrames = 1000;
// Accept failures (out of descriptors, say) wait before the next try.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);

// What every acceptor and session of one NetServer uses. They hold a reference to it, so the
// server must still exist while their handlers use it.
struct Shared {
  asio::io_context& ioc;
  Router& router;
  Hub& hub;
  // Null when nothing is to be logged; each use tests it first.
  RequestLog* log;
  std::chrono::seconds hub_ping;
  std::vector<std::uint16_t> probe_ports;
};

// Uses the error-code overload, since a client may have gone by now and the other form would
// throw. The result is then empty.
std::string remote_ip_of(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

std::string local_end_of(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Tries each port in turn within a short limit; done(true) at the first accept.
void probe(asio::io_context& ioc, const std::string& host, std::vector<std::uint16_t> ports,
           std::function<void(bool)> done) {
  error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  // An invalid address or an exhausted port list ends the search. The recursion below drops one
  // port a step, so it ends here at the latest.
  if (ec || ports.empty()) return done(false);
  const std::uint16_t port = ports.front();
  ports.erase(ports.begin());
  auto stream = std::make_shared<beast::tcp_stream>(ioc);
  stream->expires_after(kProbeLimit);
  // The handler holds the stream, which would otherwise be destroyed while connecting. An elapsed
  // limit arrives as an error like a refusal, and the next port is tried.
  stream->async_connect(tcp::endpoint(addr, port), [&ioc, stream, host, ports, done](error_code ec) {
    stream->close();
    if (!ec) return done(true);
    probe(ioc, host, ports, done);
  });
}

// One WebSocket connection to a hub. Reads follow one another, each started after the previous
// frame is handled, and writes pass through outbox_. Pending handlers hold a shared pointer to the
// session, so it lives as long as an operation is outstanding; the hub itself keeps a weak one.
class WsSession : public HubConnection, public std::enable_shared_from_this<WsSession> {
 public:
  // Members are initialised in declaration order, so both address texts are taken while the socket
  // is still valid and ws_ takes it over afterwards. Moving ws_ above them would leave them empty.
  WsSession(tcp::socket socket, Shared& shared, HubSite site, bool authenticated)
      : remote_(remote_ip_of(socket)),
        local_(local_end_of(socket)),
        ws_(std::move(socket)),
        shared_(shared),
        site_(std::move(site)),
        authenticated_(authenticated) {}

  void run(http::request<http::string_body> req) {
    // Kept as a member because the accept handler still reads the target for the log.
    req_ = std::move(req);
    // The WebSocket stream has its own timeouts, set below; the timer of the TCP stream would
    // otherwise cut a quiet session off.
    beast::get_lowest_layer(ws_).expires_never();
    // A session silent for hub_ping gets a ping; one still silent that long
    // after it is dropped.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(30);
    // Beast sends its keep-alive ping after half the idle timeout. With 150 seconds the timeout is
    // 300: a ping after 150 seconds of silence, the end after 300.
    opt.idle_timeout = shared_.hub_ping * 2;
    opt.keep_alive_pings = true;
    ws_.set_option(opt);
    ws_.read_message_max(kMaxHubMessage);
    ws_.async_accept(req_, [self = shared_from_this()](error_code ec) {
      // The hub has not heard of this session yet, so there is nothing to undo; the object goes
      // away with this handler.
      if (ec) return;
      // Must be set before on_open and the first read, since enqueue and finish do nothing while
      // it is false.
      self->open_ = true;
      if (self->shared_.log) {
        self->shared_.log->hub_open(self->local_, self->remote_, self->site_.peer, std::string(self->req_.target()));
      }
      self->shared_.hub.on_open(self, self->site_, self->authenticated_);
      self->read();
    });
  }

  void send_text(std::string text) override { enqueue(std::move(text)); }
  void close_policy() override { enqueue(std::nullopt); }
  std::string remote_ip() const override { return remote_; }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    // Covers a normal close, a timeout and a message over the size limit alike.
    if (ec) return finish();
    if (shared_.log) {
      shared_.log->hub_frame(local_, remote_, site_.peer, ws_.got_text(), beast::buffers_to_string(buffer_.data()));
    }
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      // The text has been copied, so the buffer can be emptied; otherwise the next frame would be
      // appended to this one.
      buffer_.consume(buffer_.size());
      try {
        shared_.hub.on_text(this, text);
      } catch (...) {
        send_text(R"({"error":"internal error","type":"error"})");
      }
    } else {
      // Binary frames are logged above but never reach the hub.
      buffer_.consume(buffer_.size());
    }
    if (!closing_) read();
  }

  // Tells the log and the hub of the end exactly once. Failed reads, failed writes, a completed
  // close and drop can each lead here, and open_ lets the first one through.
  void finish() {
    if (!open_) return;
    open_ = false;
    if (shared_.log) shared_.log->hub_close(local_, remote_, site_.peer);
    shared_.hub.on_close(this);
  }

  // Writes and the close go through one queue: Beast allows one at a time.
  void enqueue(std::optional<std::string> item) {
    if (!open_ || closing_) return;
    // An empty item stands for the close. Setting the flag now refuses later frames, while those
    // already queued are still written before the close.
    if (!item) closing_ = true;
    const std::size_t size = item ? item->size() : 0;
    // The frame being written counts too, as it stays in the queue until its write completes.
    if (outbox_bytes_ + size > kMaxOutboxBytes || outbox_.size() >= kMaxOutboxFrames) return drop();
    outbox_bytes_ += size;
    outbox_.push_back(std::move(item));
    // A size of one means no write was running. Otherwise the completion handler of the current
    // write goes on to this item.
    if (outbox_.size() == 1) write_next();
  }

  // Ends the session at once: a peer that does not read gets no close frame.
  // The hub hears of it later, never while it walks its sessions.
  void drop() {
    closing_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

  void write_next() {
    if (outbox_.empty() || !open_) return;
    auto self = shared_from_this();
    if (!outbox_.front()) {
      ws_.async_close(websocket::close_code::policy_error, [self](error_code) { self->finish(); });
      return;
    }
    ws_.text(true);
    // The buffer points into the front item, which therefore stays queued until the handler runs.
    // Appending to a deque does not move existing elements, so enqueue may add more in the
    // meantime.
    ws_.async_write(asio::buffer(*outbox_.front()), [self](error_code ec, std::size_t) {
      if (ec) return self->finish();
      if (!self->outbox_.empty()) {
        self->outbox_bytes_ -= self->outbox_.front() ? self->outbox_.front()->size() : 0;
        self->outbox_.pop_front();
      }
      self->write_next();
    });
  }

  std::string remote_;
  std::string local_;
  websocket::stream<beast::tcp_stream> ws_;
  Shared& shared_;
  HubSite site_;
  bool authenticated_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::deque<std::optional<std::string>> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool open_ = false;
  bool closing_ = false;
};

// One HTTP connection: reads a request, answers it and reads the next while the client keeps the
// connection alive. With no api_ it is a plain hub port that takes upgrades alone; with both set,
// upgrades at "/" go to the hub and the rest to the router. An accepted upgrade hands the socket
// to a WsSession and ends this object.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Shared& shared, std::optional<Listener> api, std::optional<HubSite> hub)
      : remote_(remote_ip_of(socket)),
        local_(local_end_of(socket)),
        stream_(std::move(socket)),
        shared_(shared),
        api_(std::move(api)),
        hub_(std::move(hub)) {}

  void start() { read(); }

 private:
  void read() {
    // A Beast parser handles a single message, so each request needs a new one. buffer_ is kept,
    // as it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    // Covers both the wait for a request and its arrival, so a client that is idle or slow for 30
    // seconds is disconnected.
    stream_.expires_after(kIdle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      // The rest of the oversized request is still unread, so the connection cannot be used again
      // and closes after the reply.
      return send(Reply{413, "application/json", R"({"error":"request too large"})"}, false);
    }
    // The client has left or run out of time, so no reply is tried.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec) return send(Reply{400, "application/json", R"({"error":"malformed request"})"}, false);

    auto& req = parser_->get();
    const bool keep = req.keep_alive();
    if (!api_) {
      if (websocket::is_upgrade(req)) return upgrade(parser_->release(), *hub_);
      return send(Reply{426, "application/json", R"({"error":"websocket upgrade required"})"}, false);
    }
    // A service whose hub shares its API port answers upgrades at "/".
    const std::string target(req.target());
    // The query is cut off before comparing, so "/?auth=abc" matches as "/". An upgrade for
    // another path goes to the router as an ordinary request.
    if (hub_ && websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/") {
      return upgrade(parser_->release(), *hub_);
    }
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = target;
    if (auto it = req.find("X-OD7-Auth"); it != req.end()) r.auth = std::string(it->value());
    r.body = req.body();
    r.remote_ip = remote_;
    if (shared_.log) {
      RequestLog::Headers headers;
      for (const auto& field : req) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      // Logged before it is handled, so the request stands ahead of whatever it sets off.
      shared_.log->http_request(local_, remote_, r.method, r.target, headers, r.body);
    }
    Outcome out = answer_safely([&] { return shared_.router.handle(r, *api_); });
    // The router answers directly except for a ping, where it returns the host to test. The reply
    // is then built once the probe is done, and no further request is read from this connection
    // until it has been sent.
    if (auto* reply = std::get_if<Reply>(&out)) return send(*reply, keep);
    const std::string host = std::get<PingProbe>(out).host;
    probe(shared_.ioc, host, shared_.probe_ports, [self = shared_from_this(), host, keep](bool ok) {
      Outcome answer = answer_safely([&]() -> Outcome { return self->shared_.router.ping_reply(host, ok); });
      self->send(std::get<Reply>(answer), keep);
    });
  }

  void upgrade(http::request<http::string_body> req, const HubSite& site) {
    const std::string target(req.target());
    const std::size_t q = target.find('?');
    if (target.substr(0, q) != "/") return send(Reply{404, "application/json", R"({"error":"not found"})"}, false);
    bool authenticated = false;
    // Only the node's own hub looks at the token. A wrong one is refused with 401 before the
    // upgrade; a missing one still connects, and the client can send an "auth" frame later.
    if (site.peer.empty() && q != std::string::npos) {
      if (auto auth = query_value(target.substr(q + 1), "auth")) {
        if (!shared_.hub.token_matches(*auth)) {
          return send(Reply{401, "application/json", R"({"error":"unauthorized"})"}, false);
        }
        authenticated = true;
      }
    }
    // The socket moves to the new session, which keeps itself alive through its pending accept. No
    // operation is left here, so this object is released when the handler returns.
    std::make_shared<WsSession>(stream_.release_socket(), shared_, site, authenticated)->run(std::move(req));
  }

  void send(const Reply& reply, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
    res->set(http::field::server, "korvane-standin");
    res->set(http::field::content_type, reply.content_type);
    res->keep_alive(keep);
    res->body() = reply.body;
    res->prepare_payload();
    stream_.expires_after(kIdle);
    // The response is captured because async_write refers to it until it completes. The next read
    // starts from the handler, so replies leave in the order of the requests.
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](error_code ec, std::size_t) {
      if (ec || !keep) return self->close();
      self->read();
    });
  }

  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  std::string remote_;
  std::string local_;
  beast::tcp_stream stream_;
  Shared& shared_;
  std::optional<Listener> api_;
  std::optional<HubSite> hub_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// One listening socket with the roles it gives to its connections. It keeps itself alive through
// the pending accept or the retry timer, and close() ends both.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(Shared& shared, std::optional<Listener> api, std::optional<HubSite> hub)
      : shared_(shared),
        acceptor_(shared.ioc),
        backoff_timer_(shared.ioc),
        api_(std::move(api)),
        hub_(std::move(hub)) {}

  // Each step runs only if the earlier ones succeeded, so the message names the first failure,
  // with address and port in front.
  NetServer::Bound bind(const std::string& address, std::uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return {0, address + ": not an IP address"};
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    // Lets a restarted service bind its port while connections of the previous run are still in
    // TIME_WAIT.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {0, address + ":" + std::to_string(port) + ": " + ec.message()};
    // Asks the socket for its port, since a request for port 0 is answered with a number the
    // system picked.
    return {acceptor_.local_endpoint().port(), {}};
  }

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      // Returns before touching shared_: after close() this handler can run when the server that
      // owned it is already gone, as happens when main retries with a new one.
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (ec) return self->accept_later();
      self->backoff_ = std::chrono::milliseconds(0);
      std::make_shared<HttpSession>(std::move(socket), self->shared_, self->api_, self->hub_)->start();
      self->accept();
    });
  }

  void close() {
    error_code ec;
    acceptor_.close(ec);
    backoff_timer_.cancel();
  }

 private:
  // A failing accept (no descriptors left, say) fails again at once: retrying
  // without a pause would spin.
  void accept_later() {
    // Doubles from 10 ms with each failure in a row: 10, 20, 40 and so on to 640, then 1000, since
    // 1280 is over the cap. A successful accept sets it back to zero.
    backoff_ = backoff_.count() == 0 ? kAcceptBackoffFirst : std::min(backoff_ * 2, kAcceptBackoffMax);
    backoff_timer_.expires_after(backoff_);
    backoff_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->acceptor_.is_open()) return;
      self->accept();
    });
  }

  Shared& shared_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  std::optional<Listener> api_;
  std::optional<HubSite> hub_;
};

}  // namespace

// Held through a pointer, so shared keeps its address for the acceptors and sessions that refer to
// it.
struct NetServer::Impl {
  Shared shared;
  std::vector<std::shared_ptr<Acceptor>> acceptors;

  Bound add(const std::string& address, std::uint16_t port, std::optional<Listener> api, std::optional<HubSite> hub) {
    auto acc = std::make_shared<Acceptor>(shared, std::move(api), std::move(hub));
    Bound b = acc->bind(address, port);
    // A failed acceptor is not stored and never starts accepting, so its socket closes as it goes
    // out of scope.
    if (!b.error.empty()) return b;
    acc->accept();
    acceptors.push_back(acc);
    return b;
  }
};

NetServer::NetServer(asio::io_context& ioc, Router& router, Hub& hub, RequestLog* log, std::chrono::seconds hub_ping)
    : impl_(std::make_unique<Impl>(Impl{Shared{ioc, router, hub, log, hub_ping, {}}, {}})) {}

NetServer::~NetServer() { stop(); }

NetServer::Bound NetServer::listen_http(const std::string& address, std::uint16_t port, const Listener& role,
                                        const std::optional<HubSite>& hub_at_root) {
  return impl_->add(address, port, role, hub_at_root);
}

NetServer::Bound NetServer::listen_hub(const std::string& address, std::uint16_t port, const HubSite& site) {
  // Without a Listener the port has no API: anything but an upgrade is answered with 426.
  return impl_->add(address, port, std::nullopt, site);
}

// Until this is called the list is empty and every probe reports the host as unreachable.
void NetServer::set_probe_ports(std::uint16_t api, std::uint16_t hub) { impl_->shared.probe_ports = {api, hub}; }

// Closes the listening sockets and leaves established sessions alone. A second call finds the list
// empty, so the destructor may follow an explicit stop.
void NetServer::stop() {
  for (auto& acc : impl_->acceptors) acc->close();
  impl_->acceptors.clear();
}

}  // namespace standin
