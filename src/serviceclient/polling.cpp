#include <algorithm>
#include <chrono>
#include <thread>

#include "native_helpers.h"
#include "serviceclient/internal.h"
#include "util/app_paths.h"
#include "util/files.h"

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
  // Requests and discovery run without the lock; only taking their jobs and
  // applying their outcomes hold it, so the UI thread never waits on the network.
  const auto locked = [&shared](auto&& fn) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    fn();
  };
  const auto raises = [&] {
    uint64_t value = 0;
    locked([&] { value = shared->client.dirty_raises; });
    return value;
  };
  unsigned n = 0;
  while (!shared->stop.load()) {
    const uint64_t raises_before = raises();
    if (detail::do_posts_in_phases(shared->client, locked)) n = count - 1;
    if (++n >= count) {
      detail::sync_in_phases(shared->client, locked);
      n = 0;
    }
    if (raises() != raises_before && on_dirty) on_dirty();
    shared->cycles.fetch_add(1);
    if (shared->stop.load()) break;
    waker->wait_for_ms(period_ms);
  }
  shared->stopped.store(true);
}

}  // namespace

StartedClient start_client(std::vector<std::string> endpoints, unsigned period_ms, unsigned count,
                           std::function<void()> on_dirty) {
  // Only the tray starts a client this way, and only it writes the saved
  // networks: leftovers of its own interrupted saves can go.
  if (!NETWORK_CACHE_PATH.empty()) remove_stale_temp_files(NETWORK_CACHE_PATH);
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
