// The probe scheduler: one dispatcher thread hands due contacts to a fixed
// pool of workers, so the number of probes at once never exceeds the pool.
#include "secure_chat/contacts/probe_budget.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include "secure_chat/state/chat_text.h"
#include "serviceclient/service_client.h"

namespace korvane::secure_chat::contacts {

ProbeFn service_probe(std::function<ServiceClient()> client_copy) {
  return [client_copy = std::move(client_copy)](const ProbeTarget& target) {
    ServiceClient client = client_copy();
    return verify_contact_reachable(client, target.ip, target.port);
  };
}

ProbeScheduler::ProbeScheduler(ProbeFn probe, ProbeResultFn on_result, ProbeBudget budget)
    : probe_(std::move(probe)), on_result_(std::move(on_result)), budget_(budget) {
  budget_.max_at_once = std::max<size_t>(budget_.max_at_once, 1);
  budget_.interval = std::max(budget_.interval, std::chrono::milliseconds(1));
  budget_.min_gap = std::max(budget_.min_gap, std::chrono::milliseconds(0));
  try {
    pool_.emplace_back([this] { dispatch_loop(); });
    for (size_t i = 0; i < budget_.max_at_once; ++i) pool_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error&) {
    // Fewer workers only lower the budget; without a dispatcher and one
    // worker nothing would ever be probed.
    if (pool_.size() < 2) {
      stop();
      pool_.clear();
      throw;
    }
  }
}

ProbeScheduler::~ProbeScheduler() {
  stop();
  pool_.clear();  // joins
}

void ProbeScheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  dispatch_cv_.notify_all();
  work_cv_.notify_all();
}

ReachSnapshot ProbeScheduler::update_book(const std::vector<SecureContact>& book) {
  ReachSnapshot states;
  {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, Entry> next;
    next.reserve(book.size());
    std::vector<std::string> added;
    for (const auto& contact : book) {
      ProbeTarget target{normalize_peer_id(contact.peer_id.str()), contact.ip, contact.port};
      if (next.contains(target.peer_id)) continue;
      auto old = entries_.find(target.peer_id);
      if (old != entries_.end() && old->second.target == target) {
        next.insert(entries_.extract(old));
        continue;
      }
      Entry entry;
      entry.generation = next_generation_++;
      entry.target = std::move(target);
      added.push_back(entry.target.peer_id);
      const std::string key = entry.target.peer_id;
      next.emplace(key, std::move(entry));
    }
    // What is left was removed or changed: forget its repeat probe.
    for (const auto& [peer, entry] : entries_) {
      if (entry.stage == Stage::waiting) due_.erase({entry.due, peer});
    }
    entries_ = std::move(next);

    // Keep the never-probed queue to live entries, then add the new ones in
    // book order, so a changing book cannot grow it without bound.
    std::erase_if(fresh_, [&](const auto& item) {
      const auto it = entries_.find(item.first);
      return it == entries_.end() || it->second.generation != item.second || it->second.stage != Stage::fresh;
    });
    for (const auto& peer : added) fresh_.emplace_back(peer, entries_.at(peer).generation);
    states = states_locked();
  }
  dispatch_cv_.notify_one();
  return states;
}

ReachSnapshot ProbeScheduler::snapshot() const {
  std::lock_guard lock(mutex_);
  return states_locked();
}

ReachSnapshot ProbeScheduler::states_locked() const {
  ReachSnapshot out;
  out.reserve(entries_.size());
  for (const auto& [peer, entry] : entries_) out.emplace(peer, entry.state);
  return out;
}

bool ProbeScheduler::take_next(Job& job, Clock::time_point now) {
  const auto start = [&](Entry& entry) {
    entry.stage = Stage::in_flight;
    job = Job{entry.target.peer_id, entry.generation, entry.target};
    return true;
  };
  while (!fresh_.empty()) {
    const auto [peer, generation] = fresh_.front();
    fresh_.pop_front();
    const auto it = entries_.find(peer);
    if (it != entries_.end() && it->second.generation == generation && it->second.stage == Stage::fresh) {
      return start(it->second);
    }
  }
  if (due_.empty() || due_.begin()->first > now) return false;
  const auto node = due_.extract(due_.begin());
  return start(entries_.at(node.value().second));
}

void ProbeScheduler::dispatch_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_workers_ <= ready_.size()) {
      dispatch_cv_.wait(lock);
      continue;
    }
    Job job;
    if (take_next(job, Clock::now())) {
      ready_.push_back(std::move(job));
      work_cv_.notify_one();
    } else if (!due_.empty()) {
      // A copy: the wait lets go of the lock, and a book change may erase the entry.
      const auto until = due_.begin()->first;
      dispatch_cv_.wait_until(lock, until);
    } else {
      dispatch_cv_.wait(lock);
    }
  }
}

void ProbeScheduler::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    dispatch_cv_.notify_one();
    work_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    Job job = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();

    const auto started = Clock::now();
    const auto started_ms = static_cast<int64_t>(ms_since_epoch());
    bool online = false;
    try {
      online = probe_(job.target);
    } catch (const std::exception&) {
      online = false;  // a probe that could not run says nothing was reached
    }

    lock.lock();
    auto result = finish(job, online, started, started_ms);
    if (!result || stopping_ || !on_result_) continue;
    lock.unlock();
    on_result_(*result);
    lock.lock();
  }
}

std::optional<ProbeResult> ProbeScheduler::finish(const Job& job, bool online, Clock::time_point started,
                                                  int64_t started_ms) {
  const auto it = entries_.find(job.peer);
  if (it == entries_.end() || it->second.generation != job.generation) return std::nullopt;
  Entry& entry = it->second;
  entry.state = ReachState{online ? Reach::online : Reach::offline, started_ms};

  // Never sooner than an interval after this probe began, and at least an
  // interval's share (or the minimum gap) after the last repeat handed out,
  // so repeats spread evenly over the interval instead of coming in bursts.
  const auto share = std::chrono::duration_cast<Clock::duration>(budget_.interval) /
                     static_cast<int64_t>(std::max<size_t>(entries_.size(), 1));
  const auto pace = std::max(share, std::chrono::duration_cast<Clock::duration>(budget_.min_gap));
  entry.due = std::max(started + budget_.interval, last_due_ + pace);
  last_due_ = entry.due;
  entry.stage = Stage::waiting;
  due_.emplace(entry.due, job.peer);
  dispatch_cv_.notify_one();
  return ProbeResult{job.target, entry.state.reach, started, started_ms};
}

std::vector<ContactReach> order_for_list(const std::vector<SecureContact>& book, const ReachSnapshot& states) {
  struct Keyed {
    bool online;
    std::string name;
    size_t index;
    Reach reach;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(book.size());
  for (size_t i = 0; i < book.size(); ++i) {
    const auto it = states.find(normalize_peer_id(book[i].peer_id.str()));
    const Reach reach = it == states.end() ? Reach::unknown : it->second.reach;
    keyed.push_back({reach == Reach::online, lower_text(book[i].name), i, reach});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.online != b.online) return a.online;
    return a.name < b.name;
  });
  std::vector<ContactReach> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back({book[k.index], k.reach});
  return out;
}

}  // namespace korvane::secure_chat::contacts
