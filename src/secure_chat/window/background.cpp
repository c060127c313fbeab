/*
 * Decides when a background job may start and runs jobs away from the calling thread. A gate's
 * owner starts the job when ask() returns true and calls one finish method when it ends, starting
 * it again if `rerun` is set. Pool workers take jobs from one queue under the mutex but run them
 * unlocked, so run() never waits for a job to end.
 */
#include "secure_chat/window/background.h"

#include <system_error>
#include <thread>

namespace korvane::secure_chat::window {

bool JobGate::ask() {
  if (running_) {
    asked_again_ = true;
    return false;
  }
  running_ = true;
  return true;
}

JobGate::Finish JobGate::finish() {
  if (asked_again_) {
    // One flag covers any number of asks: three during a single run lead to one rerun.
    asked_again_ = false;
    return {false, true};  // still running: the rerun starts now
  }
  running_ = false;
  return {true, false};
}

JobGate::Finish JobGate::finish_applying() {
  if (asked_again_) {
    asked_again_ = false;
    return {true, true};  // still running: the rerun starts now
  }
  running_ = false;
  return {true, false};
}

bool run_detached(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace korvane::secure_chat::window

namespace korvane::secure_chat::window {

JobPool::JobPool(size_t workers) {
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer workers still do the work
    }
  }
}

JobPool::~JobPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // Joined with the mutex released, because a waking worker must take it to see `stopping_`.
  for (auto& t : threads_) t.join();
}

bool JobPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.empty()) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void JobPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace korvane::secure_chat::window
