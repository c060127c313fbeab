/*
 * Reads and writes chat lines in an SQLite table through statements prepared once per connection.
 * A call binds its values into a shared statement, and a small helper steps it and turns the
 * outcome into an optional, where an empty one means failure or, in the duplicate lookup, no
 * match. Since statements are reused and counts and new row ids are read from the connection
 * afterwards, calls must not overlap. Rows come back through one column list and one row reader
 * that must stay in step.
 */
#include "secure_chat/history/history_store.h"

#include <algorithm>
#include <limits>

#include "secure_chat/history/store_impl.h"
#include "util/app_paths.h"
#include "util/text.h"

namespace korvane::secure_chat::history {

namespace {

// The order is a contract with line_at, which reads by index from 0 (id) to 11 (unread). The
// insert binds positions 1 to 11 to the same columns, so a new column has to be added in all three
// places.
constexpr const char* kColumns =
    "id, network_id, peer_id, direction, sender_id, sender_name, at_ms, message_id, body, state, verification, unread";

std::string select_lines(const char* where_order) {
  return std::string("SELECT ") + kColumns + " FROM chat_lines " + where_order;
}

StoredLine line_at(const Statement& row) {
  StoredLine line;
  line.row_id = row.int_at(0);
  line.thread = {row.text_at(1), row.text_at(2)};
  line.direction = direction_from_word(row.text_at(3));
  line.sender_id = row.text_at(4);
  line.sender_name = row.text_at(5);
  line.at_ms = row.int_at(6);
  line.message_id = row.optional_text_at(7);
  line.text = row.text_at(8);
  line.state = state_from_word(row.text_at(9));
  line.verification = row.optional_text_at(10);
  // Any non-zero value counts as unread, matching the "unread <> 0" test in the queries.
  line.unread = row.int_at(11) != 0;
  return line;
}

// SQLite takes a negative LIMIT as no limit. A size_t above the int64_t maximum could turn
// negative in a plain cast, so it is capped first; 0 stays 0 and yields no rows.
int64_t as_limit(size_t limit) {
  return static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max()));
}

// Binds the thread key at positions 1 and 2.
Statement& bind_thread(Statement& stmt, const ThreadKey& thread) {
  return stmt.start().bind(1, thread.network_id.str()).bind(2, thread.peer_id.str());
}

// Runs a bound line query to its end. Queries that want the newest lines sort by id descending so
// that LIMIT keeps the right end, then the result is flipped for display: from rows 7, 8, 9, 10
// with limit 3 come 10, 9, 8, returned as 8, 9, 10.
std::optional<std::vector<StoredLine>> collect(Statement& stmt, bool newest_first) {
  std::vector<StoredLine> lines;
  int code;
  while ((code = stmt.step()) == SQLITE_ROW) lines.push_back(line_at(stmt));
  stmt.start();
  // An error part way discards the lines already read, so a caller can't mistake a cut-off page
  // for a short thread.
  if (code != SQLITE_DONE) return std::nullopt;
  if (newest_first) std::reverse(lines.begin(), lines.end());
  return lines;
}

// COUNT(*) without GROUP BY yields one row even when nothing matches, so no row means failure, and
// a count of zero is returned as 0.
std::optional<int64_t> single_count(Statement& stmt) {
  const int code = stmt.step();
  const int64_t count = code == SQLITE_ROW ? stmt.int_at(0) : 0;
  stmt.start();
  if (code != SQLITE_ROW) return std::nullopt;
  return count;
}

// sqlite3_changes reports the connection's latest completed write, so it has to be read before
// another statement writes. An UPDATE counts rows matched, including those that already held the
// new value.
std::optional<int> changes_after(Statement& stmt, sqlite3* db) {
  if (stmt.run() != SQLITE_DONE) return std::nullopt;
  return sqlite3_changes(db);
}

// Gives the first column of the first row. No row and a failed step both come back empty, so
// find_duplicate reports either as no duplicate.
std::optional<int64_t> first_id(Statement& stmt) {
  const int code = stmt.step();
  std::optional<int64_t> id;
  if (code == SQLITE_ROW) id = stmt.int_at(0);
  stmt.start();
  return id;
}

}  // namespace

HistoryStore::Impl::Impl(SqliteHandle handle, bool in_memory) : db(std::move(handle)), memory(in_memory) {
  sqlite3* d = db.get();
  // The statements get the address of this member, so the Impl has to stay where it is for as long
  // as they are used.
  bool* seen = &damage_seen;
  insert = Statement(d,
                     "INSERT INTO chat_lines (network_id, peer_id, direction, sender_id, sender_name, at_ms, "
                     "message_id, body, state, verification, unread) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                     "?10, ?11)",
                     seen);
  // Several rows can match, because DuplicatePolicy::Keep stores repeats. Ordering by id makes the
  // earliest copy the answer.
  by_message_id = Statement(
      d, "SELECT id FROM chat_lines WHERE network_id = ?1 AND peer_id = ?2 AND message_id = ?3 ORDER BY id LIMIT 1",
      seen);
  by_content = Statement(d,
                         "SELECT id FROM chat_lines WHERE network_id = ?1 AND peer_id = ?2 AND sender_id = ?3 AND "
                         "at_ms = ?4 AND body = ?5 ORDER BY id LIMIT 1",
                         seen);
  state_by_row = Statement(d, "UPDATE chat_lines SET state = ?2 WHERE id = ?1", seen);
  // The literal 'out' has to match the word direction_word gives for Outgoing.
  state_by_message = Statement(d,
                               "UPDATE chat_lines SET state = ?4 WHERE network_id = ?1 AND peer_id = ?2 AND "
                               "message_id = ?3 AND direction = 'out'",
                               seen);
  newest = Statement(d, select_lines("WHERE network_id = ?1 AND peer_id = ?2 ORDER BY id DESC LIMIT ?3"), seen);
  // The bound is exclusive: passing the first row_id of one page fetches the page before it
  // without repeating that line.
  older = Statement(d, select_lines("WHERE network_id = ?1 AND peer_id = ?2 AND id < ?3 ORDER BY id DESC LIMIT ?4"),
                    seen);
  unread_thread = Statement(d, "SELECT COUNT(*) FROM chat_lines WHERE network_id = ?1 AND peer_id = ?2 AND unread <> 0",
                            seen);
  unread_total = Statement(d, "SELECT COUNT(*) FROM chat_lines WHERE unread <> 0", seen);
  unread_groups = Statement(d,
                            "SELECT network_id, peer_id, COUNT(*) FROM chat_lines WHERE unread <> 0 "
                            "GROUP BY network_id, peer_id ORDER BY network_id, peer_id",
                            seen);
  // Restricting the update to unread lines makes the change count equal the number that were
  // unread.
  mark_read = Statement(d, "UPDATE chat_lines SET unread = 0 WHERE network_id = ?1 AND peer_id = ?2 AND unread <> 0",
                        seen);
  delete_thread = Statement(d, "DELETE FROM chat_lines WHERE network_id = ?1 AND peer_id = ?2", seen);
  // Matches on the peer alone, so it removes that contact's threads on every network.
  delete_contact = Statement(d, "DELETE FROM chat_lines WHERE peer_id = ?1", seen);
  // These state words must match the table behind state_word; a renamed word would silently drop
  // out of the retry list.
  retry = Statement(d,
                    select_lines("WHERE direction = 'out' AND state IN ('sending', 'not_delivered', "
                                 "'waiting_for_service') ORDER BY id LIMIT ?1"),
                    seen);
  begin = Statement(d, "BEGIN", seen);
  commit = Statement(d, "COMMIT", seen);
  rollback = Statement(d, "ROLLBACK", seen);
}

bool HistoryStore::Impl::ok() const {
  // A statement added to the Impl needs adding here too, or its failed preparation goes unnoticed.
  for (const Statement* s : {&insert, &by_message_id, &by_content, &state_by_row, &state_by_message, &newest, &older,
                             &unread_thread, &unread_total, &unread_groups, &mark_read, &delete_thread, &delete_contact,
                             &retry, &begin, &commit, &rollback}) {
    if (!s->ok()) return false;
  }
  return true;
}

// Uses new because the constructor is private: this friend may call it, std::make_unique may not.
std::unique_ptr<HistoryStore> make_store(std::unique_ptr<HistoryStore::Impl> impl) {
  return std::unique_ptr<HistoryStore>(new HistoryStore(std::move(impl)));
}

std::string default_history_path() { return APPLICATION_HOME + "/" + std::string(kHistoryFileName); }

HistoryStore::HistoryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header, since destroying the unique_ptr needs the complete
// Impl type.
HistoryStore::~HistoryStore() = default;

bool HistoryStore::in_memory() const { return impl_->memory; }

bool HistoryStore::damage_seen() const { return impl_->damage_seen; }

std::optional<int64_t> HistoryStore::find_duplicate(const NewLine& line) {
  // A message ID decides alone, with no fallback to content: the same text sent twice under
  // different IDs is two lines. Sender, time and text are compared only for a line without an ID.
  if (line.message_id) {
    return first_id(bind_thread(impl_->by_message_id, line.thread).bind(3, *line.message_id));
  }
  return first_id(
      bind_thread(impl_->by_content, line.thread).bind(3, line.sender_id).bind(4, line.at_ms).bind(5, line.text));
}

std::optional<Appended> HistoryStore::append(const NewLine& line, DuplicatePolicy policy) {
  if (policy == DuplicatePolicy::Skip) {
    if (const auto existing = find_duplicate(line)) return Appended{*existing, true};
  }
  Statement& stmt = bind_thread(impl_->insert, line.thread)
                        .bind(3, direction_word(line.direction))
                        .bind(4, line.sender_id)
                        .bind(5, line.sender_name)
                        .bind(6, line.at_ms)
                        .bind(7, line.message_id)
                        .bind(8, line.text)
                        .bind(9, state_word(line.state))
                        .bind(10, line.verification)
                        .bind(11, int64_t{line.unread ? 1 : 0});
  if (stmt.run() != SQLITE_DONE) return std::nullopt;
  // The row id is also connection state, valid for this line only until the next insert.
  return Appended{sqlite3_last_insert_rowid(impl_->db.get()), false};
}

std::optional<int> HistoryStore::set_state(int64_t row_id, DeliveryState state) {
  return changes_after(impl_->state_by_row.start().bind(1, row_id).bind(2, state_word(state)), impl_->db.get());
}

std::optional<int> HistoryStore::set_state_by_message_id(const ThreadKey& thread, std::string_view message_id,
                                                         DeliveryState state) {
  return changes_after(bind_thread(impl_->state_by_message, thread).bind(3, message_id).bind(4, state_word(state)),
                       impl_->db.get());
}

std::optional<std::vector<StoredLine>> HistoryStore::newest(const ThreadKey& thread, size_t limit) {
  // The query returns newest first, hence the flip to display order.
  return collect(bind_thread(impl_->newest, thread).bind(3, as_limit(limit)), true);
}

std::optional<std::vector<StoredLine>> HistoryStore::older_than(const ThreadKey& thread, int64_t before_row,
                                                                size_t limit) {
  return collect(bind_thread(impl_->older, thread).bind(3, before_row).bind(4, as_limit(limit)), true);
}

std::optional<int64_t> HistoryStore::unread_count(const ThreadKey& thread) {
  return single_count(bind_thread(impl_->unread_thread, thread));
}

std::optional<int64_t> HistoryStore::unread_total() { return single_count(impl_->unread_total.start()); }

std::optional<std::vector<ThreadUnread>> HistoryStore::unread_counts() {
  Statement& stmt = impl_->unread_groups.start();
  std::vector<ThreadUnread> counts;
  int code;
  while ((code = stmt.step()) == SQLITE_ROW) counts.push_back({{stmt.text_at(0), stmt.text_at(1)}, stmt.int_at(2)});
  stmt.start();
  if (code != SQLITE_DONE) return std::nullopt;
  return counts;
}

std::optional<int> HistoryStore::mark_read(const ThreadKey& thread) {
  return changes_after(bind_thread(impl_->mark_read, thread), impl_->db.get());
}

std::optional<int> HistoryStore::delete_thread(const ThreadKey& thread) {
  return changes_after(bind_thread(impl_->delete_thread, thread), impl_->db.get());
}

std::optional<int> HistoryStore::delete_contact(const PeerId& peer_id) {
  return changes_after(impl_->delete_contact.start().bind(1, peer_id.str()), impl_->db.get());
}

std::optional<std::vector<StoredLine>> HistoryStore::own_lines_to_retry(size_t limit) {
  // Already sorted oldest first by the query, so no reversal.
  return collect(impl_->retry.start().bind(1, as_limit(limit)), false);
}

// SQLite does not nest transactions: a second begin before commit or rollback returns false.
bool HistoryStore::begin() { return impl_->begin.run() == SQLITE_DONE; }
bool HistoryStore::commit() { return impl_->commit.run() == SQLITE_DONE; }
void HistoryStore::rollback() {
  // Autocommit is on when no transaction is open. SQLite may have rolled back by itself after some
  // errors, and ROLLBACK would then fail; this check also makes a repeated call harmless.
  if (!sqlite3_get_autocommit(impl_->db.get())) impl_->rollback.run();
}

}  // namespace korvane::secure_chat::history
