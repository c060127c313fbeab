#pragma once
// How the chat window keeps its user-interface thread free: blocking work runs
// on threads of its own, and its result is handed back to the user-interface
// thread as a closure.
#include <functional>
#include <mutex>

#include "serviceclient/service_client.h"

namespace korvane::secure_chat::window {

// Runs a closure on the user-interface thread (uiQueueMain in the window).
using UiPost = std::function<void(std::function<void()>)>;

// The window's one ServiceClient, guarded by a mutex rather than owned by one
// thread. Only `sync` changes it, and it runs under the lock; every request
// goes through a snapshot (a request reads only the address and the token),
// so a slow probe or relay never holds the lock.
class GuardedClient {
 public:
  explicit GuardedClient(ServiceClient client) : client_(std::move(client)) {}
  ServiceClient sync_and_snapshot();
  ServiceClient snapshot();

 private:
  std::mutex mutex_;
  ServiceClient client_;
};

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
  bool running() const { return running_; }

 private:
  bool running_ = false;
  bool asked_again_ = false;
};

// Starts `job` on a detached thread; false when no thread could be started.
bool run_detached(std::function<void()> job);

}  // namespace korvane::secure_chat::window
