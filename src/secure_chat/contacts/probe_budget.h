#pragma once
// Contact reachability under a budget: a fixed pool probes a few contacts at a
// time, each at most once per interval and spread over it, and hands every
// result over as it comes. Contacts not probed yet read as unknown, so nothing
// that shows the list waits for a probe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "secure_chat/contacts/contacts.h"

namespace korvane::secure_chat::contacts {

enum class Reach { unknown, online, offline };

// What one probe is about: the peer (lower case) at one address and port.
struct ProbeTarget {
  std::string peer_id;
  std::string ip;
  uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// One finished probe. `started` is when the probe began (steady clock),
// `probed_at_ms` the same moment in milliseconds since the Unix epoch.
struct ProbeResult {
  ProbeTarget target;
  Reach reach = Reach::unknown;
  std::chrono::steady_clock::time_point started;
  int64_t probed_at_ms = 0;
};

struct ReachState {
  Reach reach = Reach::unknown;
  int64_t probed_at_ms = 0;  // 0 while never probed
  bool operator==(const ReachState&) const = default;
};

// Lower-case peer ID -> its state.
using ReachSnapshot = std::unordered_map<std::string, ReachState>;

// A blocking probe; it must end on its own within a few seconds. Runs on the
// scheduler's pool, several at once.
using ProbeFn = std::function<bool(const ProbeTarget&)>;
// Receives each result on the pool thread that probed; keep it short (post it
// to the user-interface thread). It may call snapshot() and update_book(), but
// must not destroy the scheduler.
using ProbeResultFn = std::function<void(const ProbeResult&)>;

// The real probe (system ping, the service's ping, a TCP connect). Each probe
// asks `client_copy` for a client of its own, so no two threads share one:
// return a copy holding what a request needs (address, token), taken under
// whatever lock guards the window's client.
ProbeFn service_probe(std::function<ServiceClient()> client_copy);

struct ProbeBudget {
  size_t max_at_once = 8;                                        // pool size
  std::chrono::milliseconds interval{std::chrono::seconds(10)};  // per contact, at least
  // Repeat probes start at least this far apart, so a book larger than
  // interval / min_gap (100 contacts) is gone through more slowly instead of
  // keeping the window busy with probes: each one costs a connection to the
  // service and one to the contact, and at thousands of contacts ten a second
  // is what stays under 1 % of a core. New contacts are not held back by it.
  std::chrono::milliseconds min_gap{100};
};

class ProbeScheduler {
 public:
  ProbeScheduler(ProbeFn probe, ProbeResultFn on_result, ProbeBudget budget = {});
  // stop(), then joins the pool: probes under way finish first (each is
  // bounded in time).
  ~ProbeScheduler();
  // Starts no more probes and drops the results of those under way; does not
  // wait. One result already being handed over may still arrive until the
  // destructor returns; none after.
  void stop();
  ProbeScheduler(const ProbeScheduler&) = delete;
  ProbeScheduler& operator=(const ProbeScheduler&) = delete;

  // The current address book. Contacts whose peer, address and port are
  // unchanged keep their state; new or changed ones start unknown and are
  // probed before any repeat probe; removed ones are forgotten, and a probe of
  // one still under way reports nothing. For one peer listed twice, the first
  // entry counts. Gives the states as they stand before any probe of the new
  // book starts, so a list made from them misses no result that follows.
  ReachSnapshot update_book(const std::vector<SecureContact>& book);

  ReachSnapshot snapshot() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Stage { fresh, in_flight, waiting };
  ReachSnapshot states_locked() const;  // with mutex_ held
  struct Entry {
    ProbeTarget target;
    ReachState state;
    uint64_t generation = 0;  // new for every new or changed contact
    Stage stage = Stage::fresh;
    Clock::time_point due{};  // while waiting in `due_`
  };
  struct Job {
    std::string peer;
    uint64_t generation = 0;
    ProbeTarget target;
  };

  void dispatch_loop();
  void worker_loop();
  bool take_next(Job& job, Clock::time_point now);
  std::optional<ProbeResult> finish(const Job& job, bool online, Clock::time_point started, int64_t started_ms);

  ProbeFn probe_;
  ProbeResultFn on_result_;
  ProbeBudget budget_;

  mutable std::mutex mutex_;
  std::condition_variable dispatch_cv_;
  std::condition_variable work_cv_;
  bool stopping_ = false;
  std::unordered_map<std::string, Entry> entries_;
  // Never probed, in book order: (peer, generation); stale pairs are skipped.
  std::deque<std::pair<std::string, uint64_t>> fresh_;
  // Repeat probes by due time.
  std::set<std::pair<Clock::time_point, std::string>> due_;
  Clock::time_point last_due_{};  // the latest due time handed out, to spread them
  uint64_t next_generation_ = 1;
  std::deque<Job> ready_;
  size_t idle_workers_ = 0;

  std::vector<std::jthread> pool_;  // last: joined before the members above go
};

// Contacts with their states, in list order: online first, then everyone
// else (unknown or offline), each group by lower-cased name, stable.
struct ContactReach {
  SecureContact contact;
  Reach reach = Reach::unknown;
  bool operator==(const ContactReach&) const = default;
};
std::vector<ContactReach> order_for_list(const std::vector<SecureContact>& book, const ReachSnapshot& states);

}  // namespace korvane::secure_chat::contacts
