#pragma once
// The history's own thread: it opens the database and owns the connection;
// every read and write is a job queued to it, so the user-interface thread
// never waits on the disk. Queued writes are stored in batches, one
// transaction each, so a burst of incoming lines costs one sync per batch.
//
// Results come back through `post`, which the window provides to run a
// closure on its user-interface thread (the worker calls it from its own
// thread; it must hand the closure over without waiting for that thread,
// as g_main_context_invoke or an idle source does). Jobs run in the order
// they were queued, so a read sees every write queued before it. When no
// database file can be used the worker runs on one in memory, as its open
// report says.
//
// The open serves the first read at once; the check of every page follows
// on a thread of its own. Damage it finds, or a query meets, sets the file
// aside (with the lines stored so far) and the worker goes on with a new
// one: the report goes to `on_open` again, with found_in_use, and the jobs
// of a batch that met the damage run again on the new file.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "secure_chat/history/history_store.h"
#include "secure_chat/history/page_check.h"

namespace korvane::secure_chat::history {

class HistoryWorker {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // Starts the thread, which opens `path` first; the open report is posted
  // to `on_open` (again when the file is replaced later). Jobs may be queued
  // at once. Nothing when no thread could be started.
  static std::unique_ptr<HistoryWorker> start(std::string path, Post post, std::function<void(OpenReport)> on_open);

  // Runs every job still queued (their results are still posted, so `post`
  // must stay callable until this returns), then ends the thread.
  ~HistoryWorker();
  HistoryWorker(const HistoryWorker&) = delete;
  HistoryWorker& operator=(const HistoryWorker&) = delete;

  // Queues `job` to run on the worker's thread with the store; `done`, when
  // given, receives its result through `post`. The job must not touch the
  // caller's state: it runs on another thread.
  template <class Job, class Done>
  void submit(Job job, Done done) {
    // `done` is copied, not moved, into the hand-over: a batch that failed
    // to commit runs its jobs a second time.
    enqueue([job = std::move(job), done = std::move(done)](HistoryStore& store) mutable -> std::function<void()> {
      auto result = job(store);
      return [done, result = std::move(result)]() mutable { done(std::move(result)); };
    });
  }
  template <class Job>
  void submit(Job job) {
    enqueue([job = std::move(job)](HistoryStore& store) mutable -> std::function<void()> {
      job(store);
      return {};
    });
  }

  // The common jobs.
  void append(NewLine line, DuplicatePolicy policy, std::function<void(std::optional<Appended>)> done = {});
  void set_state(int64_t row_id, DeliveryState state);
  void set_state_by_message_id(ThreadKey thread, std::string message_id, DeliveryState state);
  void newest(ThreadKey thread, size_t limit, std::function<void(std::optional<std::vector<StoredLine>>)> done);
  void older_than(ThreadKey thread, int64_t before_row, size_t limit,
                  std::function<void(std::optional<std::vector<StoredLine>>)> done);
  void mark_read(ThreadKey thread);
  void unread_counts(std::function<void(std::optional<std::vector<ThreadUnread>>)> done);

  // Jobs queued and not yet run.
  size_t pending() const;

 private:
  // A job returns the closure that hands its result over (empty: nothing to hand).
  using Task = std::function<std::function<void()>(HistoryStore&)>;

  HistoryWorker(Post post, std::function<void(OpenReport)> on_open);
  void enqueue(Task task);
  void run(const std::string& path);
  // False, with nothing handed over, when a job met a damaged page.
  bool run_batch(HistoryStore& store, std::vector<Task>& batch);
  void report(OpenReport report);
  void start_page_check(const std::string& path);
  // Ends the page check (if any) and waits for its thread.
  void end_page_check();
  void replace_damaged(OpenResult& opened, const std::string& path, std::string reason);

  Post post_;
  std::function<void(OpenReport)> on_open_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::optional<std::string> damage_found_;  // by the page check, not yet acted on
  std::thread thread_;
  // Started and ended by the worker's thread only.
  PageCheckStop check_stop_;
  std::thread check_thread_;
};

}  // namespace korvane::secure_chat::history
