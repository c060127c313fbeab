/*
 * Runs SQLite's quick check on a read-only connection of its own and sorts the outcome into sound,
 * damaged or unknown. The connection is lent to the PageCheckStop under its mutex while the check
 * runs, so a stop from another thread can reach it; a stop that came earlier keeps the check from
 * starting.
 */
#include "secure_chat/history/page_check.h"

#include "secure_chat/history/sqlite_db.h"

namespace korvane::secure_chat::history {

namespace {

constexpr int kBusyWaitMs = 2000;

}  // namespace

// Lends the check's connection to a PageCheckStop while the check runs, so
// stop() can interrupt it; false when the stop came first.
class PageCheckAttach {
 public:
  PageCheckAttach(PageCheckStop* stop, sqlite3* db) : stop_(stop) {
    if (stop_ == nullptr) return;
    std::lock_guard lock(stop_->mutex_);
    attached_ = !stop_->stopped_;
    if (attached_) stop_->db_ = db;
  }
  ~PageCheckAttach() {
    if (stop_ == nullptr) return;
    std::lock_guard lock(stop_->mutex_);
    stop_->db_ = nullptr;
  }
  PageCheckAttach(const PageCheckAttach&) = delete;
  PageCheckAttach& operator=(const PageCheckAttach&) = delete;
  bool ok() const { return stop_ == nullptr || attached_; }

 private:
  PageCheckStop* stop_;
  bool attached_ = false;
};

void PageCheckStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Safe from any thread while the connection is open; the lock keeps it open.
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

PageVerdict check_history_pages(const std::string& path, PageCheckStop* stop) {
  using Kind = PageVerdict::Kind;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Takes ownership before the result is looked at: a failed open usually still hands out a
  // connection, which must be closed too.
  SqliteHandle db(raw);
  if (opened != SQLITE_OK) return {is_damage(opened) ? Kind::Damaged : Kind::Unknown, sqlite3_errstr(opened)};
  sqlite3_busy_timeout(db.get(), kBusyWaitMs);
  // Declared between db and check, so on return the statement is finalized first, then the
  // connection is withdrawn from the stop, and only then closed.
  const PageCheckAttach attach(stop, db.get());
  if (!attach.ok()) return {Kind::Unknown, "stopped"};
  Statement check(db.get(), "PRAGMA quick_check(1)");
  if (!check.ok()) {
    const int code = sqlite3_errcode(db.get());
    return {is_damage(code) ? Kind::Damaged : Kind::Unknown,
            std::string("cannot read the database: ") + sqlite3_errmsg(db.get())};
  }
  const int code = check.step();
  // An interrupted check ends here with SQLITE_INTERRUPT, which is_damage does not count, so it is
  // Unknown.
  if (code != SQLITE_ROW) {
    return {is_damage(code) ? Kind::Damaged : Kind::Unknown,
            std::string("the database check failed: ") + sqlite3_errmsg(db.get())};
  }
  if (const std::string verdict = check.text_at(0); verdict != "ok") {
    return {Kind::Damaged, "the database is damaged: " + verdict};
  }
  return {Kind::Sound, {}};
}

}  // namespace korvane::secure_chat::history
