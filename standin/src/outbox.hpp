// Deliveries a simulated node makes to another node: first to the target's
// hub as a plain WebSocket client, then by relay to the target's service.
// Runs on a thread of its own so the server never blocks on a slow peer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chat.hpp"

namespace standin {

struct Delivery {
  std::string host;
  std::uint16_t hub_port = 0;
  std::uint16_t api_port = 0;
  ChatMessage message;
};

enum class DeliveryPath { hub, relay, none };

class Outbox {
 public:
  using Report = std::function<void(const Delivery&, DeliveryPath)>;

  explicit Outbox(Report report);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Bounded like the relay queue: past either limit a delivery is reported
  // undelivered at once instead of waiting.
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::size_t kMaxQueuedBytes = 16u << 20;

  void submit(Delivery d);
  void stop();

 private:
  void run();

  Report report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Delivery> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// One attempt each; exposed for the worker thread only.
bool deliver_via_hub(const Delivery& d, const std::function<bool()>& stopping);
bool deliver_via_relay(const Delivery& d, const std::function<bool()>& stopping);

}  // namespace standin
