#pragma once
// Thin RAII wrappers over the SQLite C interface: one connection, prepared
// statements that are reset after each use. Errors are values: a step
// reports SQLite's result code, the caller decides.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::secure_chat::history {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

class Statement {
 public:
  Statement() = default;
  // Prepared once and kept; `ok()` is false when SQLite refused the text.
  // When `damage_seen` is given, a step that finds the file damaged sets it.
  Statement(sqlite3* db, std::string_view sql, bool* damage_seen = nullptr);
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  bool ok() const { return stmt_ != nullptr; }

  // Binds by position (1-based) after clearing what the last use left.
  Statement& start();
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Runs to the end; SQLITE_DONE on success.
  int run();

  int64_t int_at(int column) const;
  std::string text_at(int column) const;
  std::optional<std::string> optional_text_at(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  bool* damage_seen_ = nullptr;
};

// Runs statements without results (schema, pragmas); the SQLite result code.
int exec(sqlite3* db, const char* sql);

// The first column of the first row of a query as text; nothing on error.
std::optional<std::string> query_text(sqlite3* db, const char* sql);

// Codes that mean the file itself is not a usable database, as opposed to a
// lock held by someone else or a passing I/O or space problem.
bool is_damage(int code);

}  // namespace korvane::secure_chat::history
