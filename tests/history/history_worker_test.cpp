// The worker thread: results come back through the poster in order, reads
// see earlier writes, and closing the worker stores everything still queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history_support.h"
#include "secure_chat/history/history_worker.h"
#include "secure_chat/history/page_check.h"
#include "test_support/files.h"
#include "test_support/private_tmpfs.h"
#include "test_support/temp_dir.h"

namespace korvane::test {
namespace {

using history::HistoryWorker;
using history::StoredLine;
using Outcome = history::OpenReport::Outcome;

constexpr const char* kNet = "8056c2e21c000001";
constexpr const char* kPeer = "0123456789";

// Stands in for the window's user-interface thread: posted closures wait
// here until the test runs them on its own thread.
class UiQueue {
 public:
  HistoryWorker::Post poster() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(f));
      }
      cv_.notify_one();
    };
  }
  // Runs posted closures until `done` holds (false after 30 s).
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
    }
    return true;
  }
  void run_all() {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

TEST(HistoryWorker, ReportsTheOpenThenAnswersInOrderOnTheCallersThread) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  write_text(path, "this is not a database, and it is long enough to fill a header of one hundred bytes...");
  UiQueue ui;
  std::vector<std::string> events;
  std::optional<history::OpenReport> report;
  const auto ui_thread = std::this_thread::get_id();
  bool on_ui = true;
  auto worker = HistoryWorker::start(path, ui.poster(), [&](history::OpenReport r) {
    on_ui = on_ui && std::this_thread::get_id() == ui_thread;
    events.push_back("open");
    report = std::move(r);
  });
  ASSERT_TRUE(worker);
  worker->append(incoming(kNet, kPeer, 1, "one"), history::DuplicatePolicy::Skip,
                 [&](std::optional<history::Appended> a) {
                   on_ui = on_ui && std::this_thread::get_id() == ui_thread;
                   events.push_back(a && !a->duplicate ? "stored" : "not stored");
                 });
  worker->append(incoming(kNet, kPeer, 1, "one"), history::DuplicatePolicy::Skip,
                 [&](std::optional<history::Appended> a) {
                   events.push_back(a && a->duplicate ? "duplicate" : "not a duplicate");
                 });
  std::optional<std::vector<StoredLine>> lines;
  worker->newest({kNet, kPeer}, 10, [&](std::optional<std::vector<StoredLine>> l) {
    events.push_back("read");
    lines = std::move(l);
  });
  ASSERT_TRUE(ui.run_until([&] { return lines.has_value(); }));
  EXPECT_EQ(events, (std::vector<std::string>{"open", "stored", "duplicate", "read"}));
  EXPECT_TRUE(on_ui);
  EXPECT_EQ(report->outcome, Outcome::Replaced);
  EXPECT_FALSE(report->set_aside_to.empty());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().text, "one");
}

std::vector<std::string> texts_in(const std::string& path, size_t limit) {
  const auto opened = history::open_history_quickly(path);
  const auto lines = opened.store->newest({kNet, kPeer}, limit);
  std::vector<std::string> out;
  if (lines) {
    for (const auto& line : *lines) out.push_back(line.text);
  }
  return out;
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Damage the open does not see: the first read is served from the file as it
// is, then the file goes aside (with what was stored meanwhile) and the
// worker goes on with a new one. Whichever finds the damage first, the
// later check of every page or a query meeting the page, the user is told
// once, no line is lost and none is stored twice in the new file.
TEST(HistoryWorker, DamageFoundAfterTheOpenSetsTheFileAsideAndKeepsEveryLine) {
  struct Case {
    const char* name;
    const char* garbled;  // the page holding this line is overwritten
    bool read_meets_it;   // the read below reaches that page
  };
  for (const Case& c : {Case{"deep in the thread", "line 5 ", false}, Case{"in the newest page", "line 1999 ", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("korvane-history");
    const std::string path = dir / "secure_chat_history.sqlite3";
    make_thread(path, kNet, kPeer, 2000);
    ASSERT_TRUE(garble_page_holding(path, c.garbled));
    UiQueue ui;
    std::vector<history::OpenReport> reports;
    auto worker = HistoryWorker::start(path, ui.poster(), [&](history::OpenReport r) { reports.push_back(r); });
    ASSERT_TRUE(worker);
    std::optional<std::optional<std::vector<StoredLine>>> page;
    worker->newest({kNet, kPeer}, 10, [&](std::optional<std::vector<StoredLine>> l) { page = std::move(l); });
    worker->append(incoming(kNet, kPeer, 5000, "written after the open"), history::DuplicatePolicy::Skip);
    ASSERT_TRUE(ui.run_until([&] { return page && reports.size() == 2; }));
    ASSERT_EQ(reports[0].outcome, Outcome::Opened);
    EXPECT_FALSE(reports[0].found_in_use);
    const history::OpenReport replaced = reports[1];
    EXPECT_EQ(replaced.outcome, Outcome::Replaced);
    EXPECT_TRUE(replaced.found_in_use);
    EXPECT_FALSE(replaced.reason.empty());
    ASSERT_TRUE(replaced.set_aside_to.starts_with(path + ".broken-")) << replaced.set_aside_to;
    // Never a failed read: the file as it was, or the new one.
    ASSERT_TRUE(*page);
    if (c.read_meets_it) {
      EXPECT_TRUE((*page)->empty());
    }

    worker->append(incoming(kNet, kPeer, 6000, "written after the replacement"), history::DuplicatePolicy::Skip);
    worker.reset();
    ui.run_all();
    EXPECT_EQ(reports.size(), 2u);
    const auto now = texts_in(path, 10);
    EXPECT_TRUE(holds(now, "written after the replacement"));
    // The line written in between is in the old file or the new one, once.
    const bool in_old = !c.read_meets_it && holds(texts_in(replaced.set_aside_to, 10), "written after the open");
    EXPECT_NE(in_old, holds(now, "written after the open"));
    // The set-aside file still has the lines it had.
    EXPECT_EQ(history::check_history_pages(replaced.set_aside_to).kind, history::PageVerdict::Kind::Damaged);
  }
}

TEST(HistoryWorker, ClosingStoresEveryQueuedWrite) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  UiQueue ui;
  constexpr int kLines = 10000;
  {
    auto worker = HistoryWorker::start(path, ui.poster(), {});
    ASSERT_TRUE(worker);
    // Enqueued from two threads at once, as the hub and the poll may.
    std::thread other([&] {
      for (int i = 0; i < kLines / 2; ++i) worker->append(incoming(kNet, "9999999999", i, "b"), {});
    });
    for (int i = 0; i < kLines / 2; ++i) worker->append(incoming(kNet, kPeer, i, "a" + std::to_string(i)), {});
    other.join();
    worker->mark_read({kNet, "9999999999"});
  }  // nothing waited for: the destructor drains the queue
  ui.run_all();
  auto opened = history::open_history(path);
  ASSERT_EQ(opened.report.outcome, Outcome::Opened);
  const auto newest = opened.store->newest({kNet, kPeer}, 1).value();
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].text, "a" + std::to_string(kLines / 2 - 1));
  EXPECT_EQ(opened.store->unread_total(), kLines / 2);
  EXPECT_EQ(opened.store->unread_count({kNet, kPeer}), kLines / 2);
}

TEST(HistoryWorker, AFullDiskIsReportedAsFailureAndCostsNoStoredLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  TempDir dir("korvane-history-full");
  const Verdict verdict = in_private_tmpfs(
      dir.path(),
      [&]() -> std::string {
        const std::string path = dir / "secure_chat_history.sqlite3";
        UiQueue ui;
        int stored = 0, refused = 0;
        auto count = [&](std::optional<history::Appended> a) { ++(a ? stored : refused); };
        {
          auto worker = HistoryWorker::start(path, ui.poster(), {});
          for (int i = 0; i < 20; ++i) worker->append(incoming(kNet, kPeer, i, "before"), {}, count);
          if (!ui.run_until([&] { return stored + refused == 20; }) || stored != 20) return "the first lines failed";
          if (auto problem = fill_up(dir.path()); !problem.empty()) return problem;
          // Enough to need new pages: each of these must be refused, not reported as stored.
          for (int i = 0; i < 200; ++i) {
            worker->append(incoming(kNet, kPeer, 100 + i, std::string(2000, 'f')), {}, count);
          }
          if (!ui.run_until([&] { return stored + refused == 220; })) return "no answer for the lines on a full disk";
          if (refused == 0) return "every line on a full disk was reported as stored";
          // Space again: writing goes on.
          ::unlink((dir / "filler").c_str());
          worker->append(incoming(kNet, kPeer, 1000, "after"), {}, count);
          if (!ui.run_until([&] { return stored + refused == 221; })) return "no answer after space came back";
        }
        ui.run_all();
        auto opened = history::open_history(path);
        if (opened.report.outcome != Outcome::Opened) return "reopening: " + opened.report.reason;
        const auto lines = opened.store->newest({kNet, kPeer}, 1000);
        if (!lines) return "cannot read back";
        // Exactly the lines reported as stored are there.
        if (static_cast<int>(lines->size()) != stored) {
          return std::to_string(lines->size()) + " lines kept, " + std::to_string(stored) + " reported stored";
        }
        if (lines->back().text != "after") return "the line written after the disk had room is missing";
        return "";
      },
      "512k");
  if (verdict.code == kNoPrivateTmpfs) GTEST_SKIP() << verdict.text;
  EXPECT_EQ(verdict.code, 0) << verdict.text;
}

}  // namespace
}  // namespace korvane::test
