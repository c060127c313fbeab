#include <algorithm>
#include <chrono>
#include <thread>

#include "native_helpers.h"
#include "serviceclient/service_client.h"

namespace korvane {

void Waker::notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

void Waker::wait_for_ms(unsigned period_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(period_ms), [this] { return pending_; });
  pending_ = false;
}

void SharedClient::request_stop() {
  stop.store(true);
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard<std::mutex> lock(mutex);
    waker = client.waker;
  }
  waker->notify();
}

void set_thread_to_background_priority() { (void)c_set_this_thread_to_background_priority(); }

namespace {

// Sends what is queued, polls every `count`-th cycle or at once after sending,
// then waits one period unless a queued request wakes it earlier.
void polling_loop(const std::shared_ptr<SharedClient>& shared, unsigned period_ms, unsigned count,
                  const std::function<void()>& on_dirty) {
  set_thread_to_background_priority();
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    waker = shared->client.waker;
  }
  unsigned n = 0;
  while (!shared->stop.load()) {
    uint64_t raises_before = 0;
    uint64_t raises_after = 0;
    bool sent = false;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      raises_before = shared->client.dirty_raises;
      sent = shared->client.do_posts();
      raises_after = shared->client.dirty_raises;
    }
    if (sent) n = count - 1;
    if (++n >= count) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->client.sync();
      raises_after = shared->client.dirty_raises;
      n = 0;
    }
    if (raises_after != raises_before && on_dirty) on_dirty();
    if (shared->stop.load()) break;
    waker->wait_for_ms(period_ms);
  }
  shared->stopped.store(true);
}

}  // namespace

StartedClient start_client(std::vector<std::string> endpoints, unsigned period_ms, unsigned count,
                           std::function<void()> on_dirty) {
  auto shared = std::make_shared<SharedClient>(std::move(endpoints));
  DirtyFlag dirty;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->client.sync();
    dirty = shared->client.dirty;
  }
  std::thread(polling_loop, shared, period_ms, std::max(count, 1u), std::move(on_dirty)).detach();
  return {shared, dirty};
}

}  // namespace korvane
