/*
 * Runs submitted jobs on worker threads that take them from one queue in order of arrival. submit
 * and run share the queue and the unfinished_ count under mutex_, and arrived_ wakes a waiting
 * worker.
 */
#include "util/work_pool.h"

#include <system_error>

namespace korvane {

WorkPool::WorkPool(size_t threads, size_t max_queued)
    : max_threads_(threads == 0 ? 1 : threads), max_queued_(max_queued) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  arrived_.notify_all();
  // Joined without the lock, which workers need in order to see stopping_ and leave.
  for (auto& t : threads_) t.join();
}

bool WorkPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_ || unfinished_ >= max_threads_ + max_queued_) return false;
  // With fewer unfinished jobs than threads a worker is free, so no new one is started.
  if (unfinished_ >= threads_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;  // nobody would ever run it
    }
  }
  ++unfinished_;
  queue_.push_back(std::move(job));
  lock.unlock();
  arrived_.notify_one();
  return true;
}

void WorkPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    arrived_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Released so that other workers and submit can go on during the job.
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the job counts as finished
    lock.lock();
    --unfinished_;
  }
}

}  // namespace korvane
