#include "serviceclient/internal.h"

namespace korvane {

// One refresh: its turn taken first, then its phases with the lock held only
// while each job is taken or its outcome applied.
template <class Refresh>
auto SharedClient::refresh(Refresh&& phases) {
  std::lock_guard<std::mutex> turn(refresh_turn_);
  const auto locked = [this](auto&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
  };
  auto result = phases(detail::state_of(client_), locked);
  // Read under the lock so the flag never runs ahead of the state it reports.
  locked([&] {
    if (client_.token_refused_again()) refused_again_.store(true);
  });
  return result;
}

void SharedClient::sync() {
  refresh([](detail::ClientState& state, auto& locked) {
    detail::sync_in_phases(state, locked);
    return true;
  });
}

SendOutcome SharedClient::send_queued() {
  return refresh([](detail::ClientState& state, auto& locked) { return detail::send_in_phases(state, locked); });
}

ServiceClient SharedClient::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_;
}

ServiceClient SharedClient::sync_and_snapshot() {
  sync();
  return snapshot();
}

ServiceClient SharedClient::rediscover(const std::string& rejected) {
  refresh([&rejected](detail::ClientState& state, auto& locked) {
    locked([&] {
      if (!rejected.empty() && state.auth_token_field == rejected) {
        state.rejected_token = rejected;
        state.auth_token_field.clear();
        state.port = 0;
        state.online = false;
      }
    });
    detail::sync_in_phases(state, locked);
    return true;
  });
  return snapshot();
}

DirtyFlag SharedClient::dirty_flag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_.dirty_flag();
}

void SharedClient::request_stop() {
  stop.store(true);
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waker = detail::state_of(client_).waker;
  }
  waker->notify();
}

}  // namespace korvane
