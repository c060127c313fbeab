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

void set_thread_to_background_priority() { (void)c_set_this_thread_to_background_priority(); }

namespace {

// Sends what is queued, polls every `count`-th cycle or soon after sending,
// then waits one period unless a queued request wakes it earlier.
void polling_loop(const std::shared_ptr<SharedClient>& shared, unsigned period_ms, unsigned count,
                  const std::function<void()>& on_dirty) {
  set_thread_to_background_priority();
  const auto waker = shared->with_client([](ServiceClient& client) { return detail::state_of(client).waker; });
  // Requests and discovery run without the lock (see SharedClient), so the UI
  // thread never waits on the network.
  const auto raises = [&shared] {
    return shared->with_client([](ServiceClient& client) { return detail::state_of(client).dirty_raises; });
  };
  // Each change is told as soon as it is in: a request's own answer does not
  // wait for the poll that follows it.
  uint64_t told = raises();
  const auto tell = [&] {
    const uint64_t now = raises();
    if (now == told) return;
    told = now;
    if (on_dirty) on_dirty();
  };
  unsigned n = 0;
  while (!shared->stop.load()) {
    switch (shared->send_queued()) {
      case SendOutcome::nothing:
        break;
      case SendOutcome::answered:
        n = count - 1;  // the poll shows what the service did
        break;
      case SendOutcome::shown:
        // The cache already holds each answer: the UI shows it first, and the
        // poll that checks it comes one period later instead of competing.
        n = count - std::min(count, 2u);
        break;
    }
    tell();
    if (++n >= count) {
      shared->sync();
      n = 0;
    }
    tell();
    shared->cycles.fetch_add(1);
    // Nothing better can be found: the shell hears of it through on_dirty.
    if (shared->stop.load() || shared->token_refused_again()) break;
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
  shared->sync();
  const DirtyFlag dirty = shared->dirty_flag();
  std::thread(polling_loop, shared, period_ms, std::max(count, 1u), std::move(on_dirty)).detach();
  return {shared, dirty};
}

}  // namespace korvane
