#pragma once
// The check of every page of the history file, which costs a read of the
// whole file: it runs after the open, on a read-only connection of its own,
// so the window's reads and writes go on meanwhile (WAL lets them).
#include <sqlite3.h>

#include <mutex>
#include <string>

namespace korvane::secure_chat::history {

struct PageVerdict {
  enum class Kind {
    Sound,
    Damaged,
    Unknown,  // not checked: stopped, locked, or a passing I/O failure
  };
  Kind kind = Kind::Unknown;
  std::string reason;
};

// Ends a check from another thread, whether it runs now or has yet to start.
class PageCheckStop {
 public:
  void stop();

 private:
  friend class PageCheckAttach;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool stopped_ = false;
};

// Reads every page of the database at `path` without writing to it.
PageVerdict check_history_pages(const std::string& path, PageCheckStop* stop = nullptr);

}  // namespace korvane::secure_chat::history
