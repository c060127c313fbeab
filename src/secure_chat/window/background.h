#pragma once
// How the chat window keeps its user-interface thread free: blocking work runs
// on threads of its own, and its result is handed back to the user-interface
// thread as a closure.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serviceclient/service_client.h"

namespace korvane::secure_chat::window {

// Runs a closure on the user-interface thread (uiQueueMain in the window).
using UiPost = std::function<void(std::function<void()>)>;

// The window's one ServiceClient, shared by the window's threads: a refresh
// holds its lock only to take its job and apply its outcome, and every request
// goes through a snapshot (a request reads only the address and the token), so
// a Send's lookup never waits behind a slow refresh.
using GuardedClient = SharedClient;

// One purpose's background job (a refresh, a picker load, an import): while
// one runs, asking again starts nothing but remembers the ask; when the
// running job ends, its result counts only if nobody asked meanwhile, and
// then the job runs once more with the newest inputs. The last ask wins.
// User-interface thread only.
class JobGate {
 public:
  // True when the caller should start the job now.
  bool ask();
  struct Finish {
    bool apply = true;   // the result is still the newest
    bool rerun = false;  // start the job again now
  };
  Finish finish();
  // For a job whose every result is worth showing (a refresh): the result is
  // always applied, and when someone asked meanwhile the job runs once more.
  // A fresh result is never thrown away, so slow answers can't starve it.
  Finish finish_applying();
  bool running() const { return running_; }

 private:
  bool running_ = false;
  bool asked_again_ = false;
};

// Starts `job` on a detached thread; false when no thread could be started.
bool run_detached(std::function<void()> job);

// A fixed set of worker threads for the window's blocking jobs (refreshes,
// relays, probes), so a burst of sends queues work instead of starting a
// thread each. Jobs run in the order given. The destructor lets the running
// jobs end, drops the ones not started and joins the workers.
class JobPool {
 public:
  explicit JobPool(size_t workers);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // False when the pool has no worker (none could be started) or is stopping.
  bool run(std::function<void()> job);
  size_t workers() const { return threads_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::secure_chat::window
