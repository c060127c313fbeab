#pragma once
// A small fixed set of worker threads with a bounded queue, for blocking
// network jobs that must not each cost a new thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

class WorkPool {
 public:
  // Up to `threads` workers, started as work arrives; besides the jobs
  // running, at most `max_queued` wait for a free worker.
  WorkPool(size_t threads, size_t max_queued);
  // Jobs still waiting are dropped; running ones are waited for.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, with `job` not run, when the queue is full or no worker could be
  // started to run it.
  bool submit(std::function<void()> job);

 private:
  void run();

  const size_t max_threads_;
  const size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t unfinished_ = 0;  // accepted jobs, waiting or running
  bool stopping_ = false;
};

}  // namespace korvane
