/*
 * Runs a WebSocket server on one background thread and lets a test watch it and drive it from its
 * own thread. An accepted connection becomes a Session: it reads the upgrade request, finishes the
 * handshake, joins the list of open sessions and then loops over reads, and a handler's answers go
 * out through its write queue. Recorded data is shared under one mutex, while sockets and queues
 * are touched on the server thread, so sends and the shutdown are posted there. Pending handlers
 * hold shared pointers, which keep Impl and its sessions alive until the context runs dry.
 */
#include "hub_test_server.hpp"

#include <utility>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace korvane::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Text {
  std::string data;
  bool binary = false;
};
struct Ping {};
struct Close {};
using Outgoing = std::variant<Text, Ping, Close>;

}  // namespace

struct TestHub::Impl : std::enable_shared_from_this<TestHub::Impl> {
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket socket, std::shared_ptr<Impl> hub) : ws_(std::move(socket)), hub_(std::move(hub)) {}

    void start() {
      // The upgrade request is read as plain HTTP first, because its target must be recorded
      // before the handshake takes the request over.
      http::async_read(ws_.next_layer(), buffer_, request_, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return;
        self->hub_->record_target(std::string(self->request_.target()));
        // The stream stores this callback and the session owns the stream, so a shared pointer
        // here would keep the session alive for ever. Beast calls it from within a read, so pongs
        // are counted only while the read loop runs.
        self->ws_.control_callback(
            [weak = std::weak_ptr<Session>(self)](websocket::frame_type kind, beast::string_view) {
              if (auto s = weak.lock(); s && kind == websocket::frame_type::pong) s->hub_->count_pong();
            });
        self->ws_.async_accept(self->request_, [self](error_code ec2) {
          if (ec2) return;
          self->hub_->add_session(self);
          self->read();
        });
      });
    }

    // Closes the TCP socket without a close frame. Pending operations then complete with an error,
    // and their handlers let go of the session.
    void kill() {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Must run on the server thread, since the queue has no lock. While a write is in progress the
    // item only waits its turn; write_next picks it up on completion.
    void push(Outgoing out) {
      queue_.push_back(std::move(out));
      if (!writing_) write_next();
    }

   private:
    void read() {
      ws_.async_read(frame_, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->hub_->remove_session(self.get());
        // Binary messages are neither recorded nor answered.
        if (self->ws_.got_text()) {
          const std::string text = beast::buffers_to_string(self->frame_.data());
          for (auto& answer : self->hub_->record_frame(text)) self->push(Text{std::move(answer)});
        }
        // async_read appends to the buffer, so without this the next message would start with the
        // text of this one.
        self->frame_.consume(self->frame_.size());
        self->read();
      });
    }

    void write_next() {
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      writing_ = true;
      Outgoing out = std::move(queue_.front());
      queue_.pop_front();
      // The variadic tail lets one handler serve writes, which also report a byte count, and pings
      // and closes, which report only the error.
      auto done = [self = shared_from_this()](error_code ec, auto&&...) {
        if (ec) return;
        self->write_next();
      };
      if (auto* text = std::get_if<Text>(&out)) {
        // asio::buffer only points at the bytes; the completion handler holds the payload so that
        // it outlives the write.
        auto payload = std::make_shared<std::string>(std::move(text->data));
        ws_.text(!text->binary);
        ws_.async_write(asio::buffer(*payload), [payload, done](error_code ec, size_t n) { done(ec, n); });
      } else if (std::holds_alternative<Ping>(out)) {
        ws_.async_ping({}, done);
      } else {
        ws_.async_close(websocket::close_code::normal, done);
      }
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<Impl> hub_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    beast::flat_buffer frame_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Reply reply;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> targets, frames;
  std::vector<std::weak_ptr<Session>> sessions;  // open, after the handshake
  // Also holds sessions still in their handshake, so that shutdown can close those too. Used on
  // the server thread only, hence without the mutex.
  std::vector<std::weak_ptr<Session>> all;
  size_t pongs = 0;

  // Each accepted connection starts the next accept; closing the acceptor makes the pending one
  // fail, which ends the chain.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(std::move(socket), self);
      self->all.push_back(session);
      session->start();
      self->accept();
    });
  }
  // Ends every operation, so the context's run() returns by itself.
  void shutdown() {
    error_code ignored;
    acceptor.close(ignored);
    for (auto& w : all) {
      if (auto s = w.lock()) s->kill();
    }
  }
  void record_target(std::string target) {
    std::lock_guard lock(mutex);
    targets.push_back(std::move(target));
  }
  std::vector<std::string> record_frame(const std::string& text) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(text);
    }
    // Called after the lock is released, so a handler may itself ask the hub for its frames
    // without a deadlock.
    return reply ? reply(text) : std::vector<std::string>{};
  }
  void add_session(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex);
    sessions.push_back(s);
  }
  void remove_session(Session* s) {
    std::lock_guard lock(mutex);
    std::erase_if(sessions, [s](const std::weak_ptr<Session>& w) {
      auto locked = w.lock();
      return !locked || locked.get() == s;
    });
  }
  void count_pong() {
    std::lock_guard lock(mutex);
    ++pongs;
  }
  // The recipients are the sessions open when the posted handler runs, not when the test made the
  // call.
  void broadcast(Outgoing out) {
    asio::post(ioc, [self = shared_from_this(), out] {
      std::vector<std::shared_ptr<Session>> open;
      {
        std::lock_guard lock(self->mutex);
        for (auto& w : self->sessions) {
          if (auto s = w.lock()) open.push_back(s);
        }
      }
      for (auto& s : open) s->push(out);
    });
  }
};

TestHub::TestHub(Reply reply, const std::string& address, uint16_t port) : impl_(std::make_shared<Impl>()) {
  impl_->reply = std::move(reply);
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts: run() returns at once when the context has no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

TestHub::~TestHub() {
  // Posted rather than called, because the acceptor and the sessions belong to the server thread.
  // The join then waits until the cancelled handlers have run.
  asio::post(impl_->ioc, [impl = impl_] { impl->shutdown(); });
  impl_->thread.join();
}

// Asks the socket, so a hub created with port 0 reports the port the system chose.
uint16_t TestHub::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> TestHub::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

std::vector<std::string> TestHub::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

size_t TestHub::open_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

size_t TestHub::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

namespace {
template <class F>
bool poll_until(F condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so even a limit of zero checks it once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace

bool TestHub::wait_frames(size_t count, std::chrono::milliseconds limit) const {
  return poll_until([&] { return frames().size() >= count; }, limit);
}

bool TestHub::wait_sessions(size_t count, std::chrono::milliseconds limit) const {
  return poll_until([&] { return open_sessions() >= count; }, limit);
}

void TestHub::send_text(const std::string& frame) { impl_->broadcast(Text{frame}); }
void TestHub::send_binary(const std::string& data) { impl_->broadcast(Text{data, true}); }
void TestHub::send_ping() { impl_->broadcast(Ping{}); }
void TestHub::send_close() { impl_->broadcast(Close{}); }

TestHub::Reply confirm_chat(bool delivered) {
  return [delivered](const std::string& frame) -> std::vector<std::string> {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so gets no answer.
    const auto doc = nlohmann::json::parse(frame, nullptr, false);
    if (!doc.is_object() || doc.value("type", "") != "chat_message") return {};
    return {nlohmann::json{{"type", "chat_delivery"}, {"targetId", doc.value("targetId", "")}, {"delivered", delivered}}
                .dump()};
  };
}

}  // namespace korvane::test
