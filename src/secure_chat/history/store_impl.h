#pragma once
// The store's connection and its prepared statements (private to the library).
#include "secure_chat/history/history_store.h"
#include "secure_chat/history/sqlite_db.h"

namespace korvane::secure_chat::history {

struct HistoryStore::Impl {
  // Prepares every statement; `ok()` is false when the schema does not have
  // what they need.
  Impl(SqliteHandle handle, bool memory);
  bool ok() const;

  SqliteHandle db;
  bool memory = false;
  // Set by any statement that met a damaged page; the statements point here,
  // so the Impl stays where it was made (it lives behind a unique_ptr).
  bool damage_seen = false;
  Statement insert, by_message_id, by_content, state_by_row, state_by_message, newest, older, unread_thread,
      unread_total, unread_groups, mark_read, delete_thread, delete_contact, retry, begin, commit, rollback;
};

std::unique_ptr<HistoryStore> make_store(std::unique_ptr<HistoryStore::Impl> impl);

}  // namespace korvane::secure_chat::history
