#pragma once
// The chat history database: every line of every conversation, its delivery
// state and read flag. One connection, used by one thread at a time (the
// HistoryWorker's); nothing here is synchronised.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure_chat/history/history_types.h"

namespace korvane::secure_chat::history {

// The database's name in the application home.
inline constexpr std::string_view kHistoryFileName = "secure_chat_history.sqlite3";

// APPLICATION_HOME + "/" + kHistoryFileName.
std::string default_history_path();

// How opening went, for the user to be told when it was not plain.
struct OpenReport {
  enum class Outcome {
    Opened,    // the existing database
    Created,   // a new one, nothing was there
    Replaced,  // the old file was unusable and set aside; a new one started
    InMemory,  // no file could be used; this session's lines are not kept
  };
  Outcome outcome = Outcome::InMemory;
  std::string path;
  std::string set_aside_to;  // where the unusable file went (Replaced, and InMemory after a set-aside)
  std::string reason;        // why the file was not used as it was
  // Replaced after it had been opened: damage found by the later check of
  // every page or by a query. This session's lines so far went with the file.
  bool found_in_use = false;
};

class HistoryStore;

struct OpenResult {
  std::unique_ptr<HistoryStore> store;  // never null
  OpenReport report;
};

// Opens or creates the database at `path` (mode 0600, WAL, schema brought up
// to date). A file that is not a database, is damaged or has a newer schema
// is renamed beside itself and a new database started; one held by a lock
// or unreadable for a passing reason is left alone and the session runs in
// memory. Never deletes a file.
//
// Only checks whose cost does not grow with the file run here (the header
// against the file's size, the schema and its version), so the first read
// is served at once however long the history is. Damage deeper in the file
// shows later: to check_history_pages (page_check.h), or as a query's
// damage_seen().
OpenResult open_history_quickly(const std::string& path);

// The same, then every page checked before it returns (tools and tests,
// where waiting is fine).
OpenResult open_history(const std::string& path);

// Sets the damaged database at `path` aside with its journal files and
// starts a new one there (in memory when that fails). The connection to the
// old file must be closed first.
OpenResult replace_history(const std::string& path, std::string reason);

class HistoryStore {
 public:
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Stores a line. With DuplicatePolicy::Skip a line already in its thread
  // (same message ID when it has one, else same sender, time and text) is
  // not stored again and its row is returned instead. Nothing on failure.
  std::optional<Appended> append(const NewLine& line, DuplicatePolicy policy = DuplicatePolicy::Keep);

  // The row of a line of the same thread that `line` repeats, if any.
  std::optional<int64_t> find_duplicate(const NewLine& line);

  // Number of lines changed (0 when none matched); nothing on failure. By
  // message ID only own lines of the thread are changed.
  std::optional<int> set_state(int64_t row_id, DeliveryState state);
  std::optional<int> set_state_by_message_id(const ThreadKey& thread, std::string_view message_id, DeliveryState state);

  // Pages of a thread in display order (oldest first): its newest `limit`
  // lines, or the `limit` lines just before row `before_row`.
  std::optional<std::vector<StoredLine>> newest(const ThreadKey& thread, size_t limit);
  std::optional<std::vector<StoredLine>> older_than(const ThreadKey& thread, int64_t before_row, size_t limit);

  std::optional<int64_t> unread_count(const ThreadKey& thread);
  std::optional<int64_t> unread_total();
  // Every thread with unread lines.
  std::optional<std::vector<ThreadUnread>> unread_counts();
  // Number of lines that were unread.
  std::optional<int> mark_read(const ThreadKey& thread);

  // Number of lines removed.
  std::optional<int> delete_thread(const ThreadKey& thread);
  std::optional<int> delete_contact(const PeerId& peer_id);

  // Own lines whose delivery is not settled (sending, not delivered, waiting
  // for the service), oldest first, at most `limit`. After a restart
  // "sending" lines are unsettled too: nothing is in flight any more.
  std::optional<std::vector<StoredLine>> own_lines_to_retry(size_t limit);

  // Groups writes into one transaction (the worker's batches).
  bool begin();
  bool commit();
  void rollback();

  bool in_memory() const;

  // Whether a query met a damaged page: the file needs setting aside, and
  // what failed should be done again on a new one.
  bool damage_seen() const;

  struct Impl;  // the connection and its statements (store_impl.h)

 private:
  explicit HistoryStore(std::unique_ptr<Impl> impl);
  friend std::unique_ptr<HistoryStore> make_store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::secure_chat::history
