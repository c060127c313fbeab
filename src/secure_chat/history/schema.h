#pragma once
// The history's schema, versioned with PRAGMA user_version. Each step moves
// a database from the version before it to its own; a database is brought
// up to date one step at a time, each step in its own transaction.
#include <sqlite3.h>

#include <string>

namespace korvane::secure_chat::history {

// The newest version this build knows.
int latest_schema_version();

struct MigrationResult {
  enum class Kind { Ready, Newer, Failed } kind = Kind::Failed;
  int code = SQLITE_OK;  // SQLite's code when Failed
  std::string reason;
};

// Reads user_version and applies the missing steps.
MigrationResult migrate(sqlite3* db);

}  // namespace korvane::secure_chat::history
