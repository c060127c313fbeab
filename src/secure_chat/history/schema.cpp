#include "secure_chat/history/schema.h"

#include <iterator>
#include <string>

#include "secure_chat/history/sqlite_db.h"

namespace korvane::secure_chat::history {

namespace {

struct Step {
  int version;
  const char* sql;
};

// Row IDs are never reused (AUTOINCREMENT): a window may still hold the ID
// of a line deleted meanwhile, and a later state update must not land on a
// newer line. The indexes make every page and count cost the same whatever
// the size of the thread: a page walks (network, peer, id) from a known
// point; unread and retry lookups see only the few rows they concern.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE chat_lines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  network_id TEXT NOT NULL,
  peer_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  sender_name TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  message_id TEXT,
  body TEXT NOT NULL,
  state TEXT NOT NULL,
  verification TEXT,
  unread INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX chat_lines_thread ON chat_lines(network_id, peer_id, id);
CREATE INDEX chat_lines_peer ON chat_lines(peer_id);
CREATE INDEX chat_lines_message ON chat_lines(network_id, peer_id, message_id) WHERE message_id IS NOT NULL;
CREATE INDEX chat_lines_content ON chat_lines(network_id, peer_id, sender_id, at_ms);
CREATE INDEX chat_lines_unread ON chat_lines(network_id, peer_id) WHERE unread <> 0;
CREATE INDEX chat_lines_retry ON chat_lines(id)
  WHERE direction = 'out' AND state IN ('sending', 'not_delivered', 'waiting_for_service');
)sql";

constexpr Step kSteps[] = {
    {1, kVersion1},
};

std::optional<int> user_version(sqlite3* db, int& code) {
  Statement stmt(db, "PRAGMA user_version");
  if (!stmt.ok()) {
    code = sqlite3_errcode(db);
    return std::nullopt;
  }
  code = stmt.step();
  if (code != SQLITE_ROW) return std::nullopt;
  return static_cast<int>(stmt.int_at(0));
}

MigrationResult failed(sqlite3* db, int code, const std::string& what) {
  return {MigrationResult::Kind::Failed, code, what + ": " + sqlite3_errmsg(db)};
}

}  // namespace

int latest_schema_version() { return std::prev(std::end(kSteps))->version; }

MigrationResult migrate(sqlite3* db) {
  int code = SQLITE_OK;
  const auto version = user_version(db, code);
  if (!version) return failed(db, code, "could not read the schema version");
  if (*version > latest_schema_version()) {
    return {MigrationResult::Kind::Newer, SQLITE_OK,
            "schema version " + std::to_string(*version) + " is newer than this program knows (" +
                std::to_string(latest_schema_version()) + ")"};
  }
  for (const Step& step : kSteps) {
    if (step.version <= *version) continue;
    if ((code = exec(db, "BEGIN IMMEDIATE")) != SQLITE_OK) return failed(db, code, "could not start a migration");
    code = exec(db, step.sql);
    if (code == SQLITE_OK) {
      const std::string bump = "PRAGMA user_version = " + std::to_string(step.version);
      code = exec(db, bump.c_str());
    }
    if (code == SQLITE_OK) code = exec(db, "COMMIT");
    if (code != SQLITE_OK) {
      MigrationResult result = failed(db, code, "migration to version " + std::to_string(step.version) + " failed");
      exec(db, "ROLLBACK");
      return result;
    }
  }
  return {MigrationResult::Kind::Ready, SQLITE_OK, {}};
}

}  // namespace korvane::secure_chat::history
