// The Beast client code of the simulated nodes.
#include "outbox.hpp"

#include <chrono>

#include <boost/asio.hpp>

#include "asio_step.hpp"
#include "json_text.hpp"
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
using Clock = std::chrono::steady_clock;

// Set afresh before each network step, so a slow peer can spend up to three seconds on connecting
// and three more on the handshake. Without it a peer that accepts and then stays silent would hold
// the worker thread, and stop() waits for that thread.
constexpr auto kStepLimit = std::chrono::seconds(3);
// A hub's answer is one small JSON object.
constexpr std::size_t kMaxAnswer = 256u << 10;

}  // namespace

// Blocks through connect, handshake, send and wait for an answer. True comes back only when the
// hub sends a chat_delivery object whose delivered is true; a network error, a timeout or a stop
// gives false. The host must be an IP literal, as make_address does no name lookup.
bool deliver_via_hub(const Delivery& d, const std::function<bool()>& stopping) {
  asio::io_context ioc;
  error_code ec;
  auto addr = asio::ip::make_address(d.host, ec);
  if (ec) return false;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ws.read_message_max(kMaxAnswer);
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(kStepLimit);
  if (asio_step(ioc, [&](auto h) { lowest.async_connect(tcp::endpoint(addr, d.hub_port), h); })) return false;
  lowest.expires_after(kStepLimit);
  const std::string host = d.host + ":" + std::to_string(d.hub_port);
  if (asio_step(ioc, [&](auto h) { ws.async_handshake(host, "/", h); })) return false;
  ws.text(true);
  const std::string frame = json_text(hub_json(d.message));
  lowest.expires_after(kStepLimit);
  if (asio_step(ioc, [&](auto h) { ws.async_write(asio::buffer(frame), h); })) return false;
  // One deadline covers the whole wait. Renewing the limit for each read would let a hub that
  // keeps sending other frames hold this loop forever.
  const auto deadline = Clock::now() + kStepLimit;
  beast::flat_buffer buffer;
  while (Clock::now() < deadline && !stopping()) {
    lowest.expires_at(deadline);
    if (asio_step(ioc, [&](auto h) { ws.async_read(buffer, h); })) return false;
    auto doc = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // Reads append to the buffer, so a frame left in it would run together with the next one and
    // spoil the parse.
    buffer.consume(buffer.size());
    if (doc.is_object() && doc.value("type", "") == "chat_delivery") {
      const bool delivered = doc.value("delivered", false);
      // The answer is already known, so the close gets just one second and its result is ignored.
      lowest.expires_after(std::chrono::seconds(1));
      asio_step(ioc, [&](auto h) { ws.async_close(websocket::close_code::normal, h); });
      return delivered;
    }
  }
  return false;
}

// Checks for a stop first, so that a hub attempt cut short by stop() isn't followed by a relay
// attempt.
bool deliver_via_relay(const Delivery& d, const std::function<bool()>& stopping) {
  if (stopping()) return false;
  asio::io_context ioc;
  error_code ec;
  auto addr = asio::ip::make_address(d.host, ec);
  if (ec) return false;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kStepLimit);
  if (asio_step(ioc, [&](auto h) { stream.async_connect(tcp::endpoint(addr, d.api_port), h); })) return false;
  http::request<http::string_body> req{http::verb::post, "/controller/comms/chat/relay", 11};
  req.set(http::field::host, d.host + ":" + std::to_string(d.api_port));
  req.set(http::field::content_type, "application/json");
  req.body() = json_text(relay_json(d.message));
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  stream.expires_after(kStepLimit);
  if (asio_step(ioc, [&](auto h) { http::async_write(stream, req, h); })) return false;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  stream.expires_after(kStepLimit);
  if (asio_step(ioc, [&](auto h) { http::async_read(stream, buffer, res, h); })) return false;
  // A 200 alone isn't enough, because a relay also answers 200 with queued false. The search is on
  // raw text: a space after the colon would count as not delivered.
  return res.result_int() == 200 && res.body().find("\"queued\":true") != std::string::npos;
}

// The thread starts inside the initializer list and uses the mutex, queue and flag at once, so
// thread_ must stay the last member declared.
Outbox::Outbox(Report report) : report_(std::move(report)), thread_([this] { run(); }) {}

Outbox::~Outbox() { stop(); }

// A refused delivery is reported on the caller's thread after the lock is released, while accepted
// ones are reported on the worker. After stop() a delivery is dropped with no report.
void Outbox::submit(Delivery d) {
  const std::size_t size = message_bytes(d.message);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (queue_.size() < kMaxQueued && queued_bytes_ + size <= kMaxQueuedBytes) {
      queued_bytes_ += size;
      queue_.push_back(std::move(d));
      wake_.notify_one();
      return;
    }
  }
  if (report_) report_(d, DeliveryPath::none);
}

// Deliveries still queued are dropped unreported, and the one under way is waited for. Calling
// this again is harmless, but the report callback must not call it, since the worker can't join
// itself.
void Outbox::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Outbox::run() {
  // Takes the mutex itself, so it must not be called while this thread holds the lock.
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  for (;;) {
    Delivery d;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      d = std::move(queue_.front());
      queue_.pop_front();
      // Must give back the same size that submit() added, or the byte limit drifts.
      queued_bytes_ -= message_bytes(d.message);
    }
    DeliveryPath path = DeliveryPath::none;
    try {
      if (deliver_via_hub(d, stopping)) {
        path = DeliveryPath::hub;
      } else if (deliver_via_relay(d, stopping)) {
        path = DeliveryPath::relay;
      }
    } catch (...) {
      path = DeliveryPath::none;  // a failed delivery must not end the service
    }
    // Called without the lock, so the callback may submit again. It stands outside the try block
    // and must not throw, as that would end the process.
    if (report_) report_(d, path);
  }
}

}  // namespace standin
