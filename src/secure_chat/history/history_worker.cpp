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
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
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
  OpenResult opened = open_history(path);
  if (on_open_)
    post_([on_open = on_open_, report = std::move(opened.report)]() mutable { on_open(std::move(report)); });
  std::vector<Task> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is done
      while (!queue_.empty() && batch.size() < kBatchLimit) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (opened.store) run_batch(*opened.store, batch);
    batch.clear();
  }
}

void HistoryWorker::run_batch(HistoryStore& store, std::vector<Task>& batch) {
  std::vector<std::function<void()>> results;
  results.reserve(batch.size());
  const bool grouped = store.begin();
  for (Task& task : batch) results.push_back(task(store));
  if (grouped && !store.commit()) {
    // The whole batch was undone; each job runs again on its own, so one
    // that cannot be stored does not take the others with it.
    store.rollback();
    results.clear();
    for (Task& task : batch) results.push_back(task(store));
  }
  for (auto& result : results) {
    if (result) post_(std::move(result));
  }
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
