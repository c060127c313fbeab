#pragma once
// Reading a hub worker's events in tests: the next event of one kind, with
// the time it arrived.
#include <chrono>
#include <optional>
#include <vector>

#include "secure_chat/webhub/hub_worker.h"
#include "test_support/files.h"
#include "test_support/wait_until.h"

namespace korvane::test {

using Clock = std::chrono::steady_clock;
namespace webhub = secure_chat::webhub;

struct TimedEvent {
  webhub::HubEvent event;
  Clock::time_point at;
};

class EventReader {
 public:
  explicit EventReader(webhub::Receiver<webhub::HubEvent>& rx) : rx_(rx) {}

  std::optional<TimedEvent> next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      if (auto e = rx_.receive_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)))) {
        return TimedEvent{std::move(*e), Clock::now()};
      }
      if (rx_.finished()) return std::nullopt;
    }
    return std::nullopt;
  }

  // The next event of kind T; events of other kinds before it go to `skipped`.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit, Clock::time_point* at = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) +
                    std::chrono::milliseconds(1));
      if (!e) return std::nullopt;
      if (auto* hit = std::get_if<T>(&e->event.value)) {
        if (at) *at = e->at;
        return *hit;
      }
      skipped.push_back(std::move(*e));
    }
    return std::nullopt;
  }

  // An event of kind T that an earlier next_of passed over: a peer's answer
  // may come in before the report of the send that caused it.
  template <class T>
  std::optional<T> take_skipped() {
    for (auto it = skipped.begin(); it != skipped.end(); ++it) {
      if (auto* hit = std::get_if<T>(&it->event.value)) {
        T found = *hit;
        skipped.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }

  // True once the worker and every direct send it started have ended.
  bool wait_finished(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (rx_.finished()) return true;
      if (auto e = rx_.receive_for(std::chrono::milliseconds(20))) skipped.push_back({std::move(*e), Clock::now()});
    }
    return rx_.finished();
  }

  std::vector<TimedEvent> skipped;

 private:
  webhub::Receiver<webhub::HubEvent>& rx_;
};

// Waits until the stand-in's request log (--request-log) holds `needle`, e.g.
// a session's "register" frame, which travels apart from later direct sends.
inline bool wait_logged(const std::string& log_path, const std::string& needle) {
  return wait_until([&] { return read_text(log_path).value_or("").find(needle) != std::string::npos; });
}

}  // namespace korvane::test
