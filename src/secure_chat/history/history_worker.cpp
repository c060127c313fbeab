#include "secure_chat/history/history_worker.h"

#include <system_error>

namespace korvane::secure_chat::history {

namespace {

// Large enough that a burst of incoming lines costs a few syncs, small
// enough that a read queued behind it waits little.
constexpr size_t kBatchLimit = 512;

}  // namespace

std::unique_ptr<HistoryWorker> HistoryWorker::start(std::string path, Post post,
                                                    std::function<void(OpenReport)> on_open) {
  std::unique_ptr<HistoryWorker> worker(new HistoryWorker(std::move(post), std::move(on_open)));
  try {
    worker->thread_ = std::thread([w = worker.get(), path = std::move(path)] { w->run(path); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return worker;
}

HistoryWorker::HistoryWorker(Post post, std::function<void(OpenReport)> on_open)
    : post_(std::move(post)), on_open_(std::move(on_open)) {}

HistoryWorker::~HistoryWorker() {
  // A check still reading the file has nothing to report any more.
  check_stop_.stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void HistoryWorker::report(OpenReport report) {
  if (on_open_) post_([on_open = on_open_, report = std::move(report)]() mutable { on_open(std::move(report)); });
}

void HistoryWorker::start_page_check(const std::string& path) {
  try {
    check_thread_ = std::thread([this, path] {
      PageVerdict verdict = check_history_pages(path, &check_stop_);
      if (verdict.kind != PageVerdict::Kind::Damaged) return;
      {
        std::lock_guard lock(mutex_);
        damage_found_ = std::move(verdict.reason);
      }
      wake_.notify_one();
    });
  } catch (const std::system_error&) {
    // Unchecked this session: damage still shows when a query meets it.
  }
}

void HistoryWorker::end_page_check() {
  check_stop_.stop();
  if (check_thread_.joinable()) check_thread_.join();
}

void HistoryWorker::replace_damaged(OpenResult& opened, const std::string& path, std::string reason) {
  end_page_check();
  {
    // What the check found is about the file going aside now, not the new one.
    std::lock_guard lock(mutex_);
    damage_found_.reset();
  }
  // Closed first: what the write-ahead log holds goes into the file it belongs to.
  opened.store.reset();
  opened = replace_history(path, std::move(reason));
  opened.report.found_in_use = true;
  report(opened.report);
}

void HistoryWorker::enqueue(Task task) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(task));
  }
  // The worker only sleeps on an empty queue.
  if (was_empty) wake_.notify_one();
}

size_t HistoryWorker::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void HistoryWorker::run(const std::string& path) {
  OpenResult opened = open_history_quickly(path);
  report(opened.report);
  // A file made just now has nothing to check.
  if (opened.report.outcome == OpenReport::Outcome::Opened) start_page_check(path);
  std::vector<Task> batch;
  for (;;) {
    std::optional<std::string> damage;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || damage_found_; });
      damage.swap(damage_found_);
      if (queue_.empty() && !damage) break;  // stopping, and everything is done
      while (!queue_.empty() && batch.size() < kBatchLimit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (damage && !opened.store->in_memory()) replace_damaged(opened, path, std::move(*damage));
    if (!run_batch(*opened.store, batch) && !opened.store->in_memory()) {
      replace_damaged(opened, path, "a damaged page was met while in use");
      run_batch(*opened.store, batch);
    }
    batch.clear();
  }
  end_page_check();
}

bool HistoryWorker::run_batch(HistoryStore& store, std::vector<Task>& batch) {
  if (batch.empty()) return true;
  std::vector<std::function<void()>> results;
  results.reserve(batch.size());
  const bool grouped = store.begin();
  for (Task& task : batch) results.push_back(task(store));
  if (grouped && !store.commit()) {
    // The whole batch was undone; each job runs again on its own, so one
    // that cannot be stored does not take the others with it.
    store.rollback();
    results.clear();
    if (!store.damage_seen()) {
      for (Task& task : batch) results.push_back(task(store));
    }
  }
  if (store.damage_seen()) {
    store.rollback();
    return false;
  }
  for (auto& result : results) {
    if (result) post_(std::move(result));
  }
  return true;
}

void HistoryWorker::append(NewLine line, DuplicatePolicy policy, std::function<void(std::optional<Appended>)> done) {
  auto job = [line = std::move(line), policy](HistoryStore& store) { return store.append(line, policy); };
  if (done) {
    submit(std::move(job), std::move(done));
  } else {
    submit(std::move(job));
  }
}

void HistoryWorker::set_state(int64_t row_id, DeliveryState state) {
  submit([row_id, state](HistoryStore& store) { store.set_state(row_id, state); });
}

void HistoryWorker::set_state_by_message_id(ThreadKey thread, std::string message_id, DeliveryState state) {
  submit([thread = std::move(thread), message_id = std::move(message_id), state](HistoryStore& store) {
    store.set_state_by_message_id(thread, message_id, state);
  });
}

void HistoryWorker::newest(ThreadKey thread, size_t limit,
                           std::function<void(std::optional<std::vector<StoredLine>>)> done) {
  submit([thread = std::move(thread), limit](HistoryStore& store) { return store.newest(thread, limit); },
         std::move(done));
}

void HistoryWorker::older_than(ThreadKey thread, int64_t before_row, size_t limit,
                               std::function<void(std::optional<std::vector<StoredLine>>)> done) {
  submit([thread = std::move(thread), before_row,
          limit](HistoryStore& store) { return store.older_than(thread, before_row, limit); },
         std::move(done));
}

void HistoryWorker::mark_read(ThreadKey thread) {
  submit([thread = std::move(thread)](HistoryStore& store) { store.mark_read(thread); });
}

void HistoryWorker::unread_counts(std::function<void(std::optional<std::vector<ThreadUnread>>)> done) {
  submit([](HistoryStore& store) { return store.unread_counts(); }, std::move(done));
}

}  // namespace korvane::secure_chat::history
