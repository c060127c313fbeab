/*
 * Carries out prepared statements and one-off SQL, handing back SQLite's result codes instead of
 * throwing. A statement is used in the order start, bind, then step or run, and its columns are
 * read while step stands on a row; step also notes damage in the caller's flag.
 */
#include "secure_chat/history/sqlite_db.h"

namespace korvane::secure_chat::history {

Statement::Statement(sqlite3* db, std::string_view sql, bool* damage_seen) : damage_seen_(damage_seen) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) ==
      SQLITE_OK) {
    stmt_.reset(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

Statement& Statement::start() {
  // Reset comes first, since SQLite refuses to bind while a statement is in the middle of its
  // rows. Clearing leaves a parameter that is not bound this time NULL.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_.get(), index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // The length is explicit, so texts with NUL bytes are kept whole.
  sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  sqlite3_bind_null(stmt_.get(), index);
  return *this;
}

int Statement::step() {
  const int code = sqlite3_step(stmt_.get());
  if (damage_seen_ != nullptr && is_damage(code)) *damage_seen_ = true;
  return code;
}

int Statement::run() {
  int code = step();
  while (code == SQLITE_ROW) code = step();
  // Resetting ends the statement's hold on the database; the code returned is still that of the
  // last step.
  sqlite3_reset(stmt_.get());
  return code;
}

int64_t Statement::int_at(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::string Statement::text_at(int column) const {
  // The text is fetched before its size, as the fetch may convert the value and change its byte
  // count.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<size_t>(size));
}

std::optional<std::string> Statement::optional_text_at(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::nullopt;
  return text_at(column);
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::optional<std::string> query_text(sqlite3* db, const char* sql) {
  Statement stmt(db, sql);
  if (!stmt.ok() || stmt.step() != SQLITE_ROW) return std::nullopt;
  return stmt.text_at(0);
}

bool is_damage(int code) {
  // The low byte holds the primary code: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11,
  // SQLITE_CORRUPT.
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return true;
    default:
      return false;
  }
}

}  // namespace korvane::secure_chat::history
