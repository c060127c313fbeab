#include "secure_chat/window/background.h"

#include <system_error>
#include <thread>

namespace korvane::secure_chat::window {

ServiceClient GuardedClient::sync_and_snapshot() {
  std::lock_guard lock(mutex_);
  client_.sync();
  return client_;
}

ServiceClient GuardedClient::snapshot() {
  std::lock_guard lock(mutex_);
  return client_;
}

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
    asked_again_ = false;
    return {false, true};  // still running: the rerun starts now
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
