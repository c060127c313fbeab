// Opening the history: a usable database, or the unusable one set aside and
// a fresh one started, or, when no file can be used, a database in memory.
// The open itself costs the same for any size of file; the check of every
// page is separate (page_check.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <variant>

#include "secure_chat/history/history_store.h"
#include "secure_chat/history/page_check.h"
#include "secure_chat/history/schema.h"
#include "secure_chat/history/store_impl.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace korvane::secure_chat::history {

namespace {

constexpr int kBusyWaitMs = 2000;
constexpr mode_t kMode = 0600;

// Why a file was not used: `damaged` files are set aside, the others (a
// lock held by another process, a full disk, no permission) are left as
// they are.
struct Refusal {
  bool damaged = false;
  std::string reason;
};

using Attempt = std::variant<std::unique_ptr<HistoryStore>, Refusal>;

Refusal sqlite_refusal(sqlite3* db, int code, const std::string& what) {
  return {is_damage(code), what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code))};
}

// Creates the file with mode 0600 before SQLite sees it, so the umask plays
// no part; SQLite gives its -wal and -shm files the database's mode.
std::optional<Refusal> prepare_file(const std::string& path, bool& created) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Refusal{true, "not a regular file"};
    if ((st.st_mode & 0777) != kMode && st.st_uid == ::geteuid()) ::chmod(path.c_str(), kMode);
    return std::nullopt;
  }
  if (errno != ENOENT) return Refusal{false, std::string("cannot look at the file: ") + std::strerror(errno)};
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMode));
  if (fd.get() < 0) return Refusal{false, std::string("cannot create the file: ") + std::strerror(errno)};
  ::fchmod(fd.get(), kMode);
  created = true;
  return std::nullopt;
}

// Reads a big-endian number from the header.
uint32_t header_number(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

// A write-ahead log holds pages the file does not have yet; a rollback
// journal left by a crash undoes a write the file holds only in part.
bool has_journal_content(const std::string& path) {
  for (const char* suffix : {"-wal", "-journal"}) {
    struct stat st {};
    if (::stat((path + suffix).c_str(), &st) == 0 && st.st_size > 0) return true;
  }
  return false;
}

// The header's word on the file, at a cost that does not grow with it: an
// SQLite file, and (when the header's page count is current and no journal
// is beside it) not shorter than that count says, which is how a cut-off
// copy or a failed disk shows. An empty file is a new one.
std::optional<Refusal> check_header(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return Refusal{false, std::string("cannot read the file: ") + std::strerror(errno)};
  }
  if (st.st_size == 0) return std::nullopt;
  unsigned char header[100];
  if (st.st_size < static_cast<off_t>(sizeof header) ||
      ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0) {
    return Refusal{true, "not a database: the file does not start with an SQLite header"};
  }
  uint32_t page_size = header_number(header + 16, 2);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return Refusal{true, "the database header is damaged (page size " + std::to_string(page_size) + ")"};
  }
  const uint32_t pages = header_number(header + 28, 4);
  const bool count_current = pages != 0 && std::memcmp(header + 24, header + 92, 4) == 0;
  if (count_current && !has_journal_content(path) &&
      static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(pages) * page_size) {
    return Refusal{true, "the database is shorter than its header says (" + std::to_string(st.st_size) + " of " +
                             std::to_string(static_cast<uint64_t>(pages) * page_size) + " bytes)"};
  }
  return std::nullopt;
}

// The schema, brought up to date. Nothing is written to a file that fails
// here (a failed migration step is rolled back), so a file set aside
// afterwards holds exactly what was found.
std::optional<Refusal> migrate_schema(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyWaitMs);
  const MigrationResult migration = migrate(db);
  switch (migration.kind) {
    case MigrationResult::Kind::Ready:
      return std::nullopt;
    case MigrationResult::Kind::Newer:
      return Refusal{true, migration.reason};
    case MigrationResult::Kind::Failed:
      // A step that fails on a file of ours at an older version means the
      // file does not hold what its version says.
      return Refusal{is_damage(migration.code) || (migration.code & 0xff) == SQLITE_ERROR, migration.reason};
  }
  return Refusal{false, "unknown migration result"};
}

// Write-ahead logging lets readers and the writer go on side by side.
// Durable after every transaction against a crash of the program; a power
// cut can lose the last few, never corrupt the file.
std::optional<Refusal> use_wal(sqlite3* db) {
  const auto mode = query_text(db, "PRAGMA journal_mode = WAL");
  if (!mode || *mode != "wal") return sqlite_refusal(db, sqlite3_errcode(db), "cannot switch to write-ahead logging");
  exec(db, "PRAGMA synchronous = NORMAL");
  return std::nullopt;
}

// While the file is only being looked at, SQLite must not remove a -wal file
// it found beside it when the connection closes: if the file is set aside,
// that journal goes with it.
void keep_wal_on_close(sqlite3* db, bool keep) {
  int flag = keep ? 1 : 0;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &flag);
}

Attempt finish(SqliteHandle db, bool memory) {
  auto impl = std::make_unique<HistoryStore::Impl>(std::move(db), memory);
  if (!impl->ok())
    return Refusal{true, std::string("the tables are not as expected: ") + sqlite3_errmsg(impl->db.get())};
  if (!memory) {
    if (auto refusal = use_wal(impl->db.get())) return *refusal;
    keep_wal_on_close(impl->db.get(), false);
  }
  return make_store(std::move(impl));
}

Attempt try_open(const std::string& path, bool& created) {
  if (auto refusal = prepare_file(path, created)) return *refusal;
  if (auto refusal = check_header(path)) return *refusal;
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  SqliteHandle db(raw);
  if (code != SQLITE_OK) return sqlite_refusal(db.get(), code, "cannot open the database");
  keep_wal_on_close(db.get(), true);
  if (auto refusal = migrate_schema(db.get())) return *refusal;
  return finish(std::move(db), false);
}

std::unique_ptr<HistoryStore> open_in_memory() {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqliteHandle db(raw);
  migrate(db.get());
  auto attempt = finish(std::move(db), true);
  auto* store = std::get_if<std::unique_ptr<HistoryStore>>(&attempt);
  return store != nullptr ? std::move(*store) : nullptr;
}

// The database and the journal files that belong to it move together: a
// stale -wal left beside a new database would be replayed into it.
std::optional<std::string> set_aside_database(const std::string& path) {
  auto target = set_aside_file(path);
  if (!target) return std::nullopt;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string from = path + suffix;
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0) ::rename(from.c_str(), (*target + suffix).c_str());
  }
  return target;
}

}  // namespace

OpenResult replace_history(const std::string& path, std::string reason) {
  OpenResult result;
  result.report.path = path;
  result.report.reason = std::move(reason);
  if (auto aside = set_aside_database(path)) {
    result.report.set_aside_to = *aside;
    bool created = false;
    Attempt fresh = try_open(path, created);
    if (auto* store = std::get_if<std::unique_ptr<HistoryStore>>(&fresh)) {
      result.store = std::move(*store);
      result.report.outcome = OpenReport::Outcome::Replaced;
      return result;
    }
    result.report.reason += "; a new database failed too: " + std::get<Refusal>(fresh).reason;
  } else {
    result.report.reason += std::string("; it could not be set aside: ") + std::strerror(errno);
  }
  result.store = open_in_memory();
  result.report.outcome = OpenReport::Outcome::InMemory;
  return result;
}

OpenResult open_history_quickly(const std::string& path) {
  bool created = false;
  Attempt first = try_open(path, created);
  if (auto* store = std::get_if<std::unique_ptr<HistoryStore>>(&first)) {
    OpenResult result;
    result.report.path = path;
    result.store = std::move(*store);
    result.report.outcome = created ? OpenReport::Outcome::Created : OpenReport::Outcome::Opened;
    return result;
  }
  const Refusal refusal = std::get<Refusal>(first);
  if (refusal.damaged) return replace_history(path, refusal.reason);
  OpenResult result;
  result.report.path = path;
  result.report.reason = refusal.reason;
  result.store = open_in_memory();
  result.report.outcome = OpenReport::Outcome::InMemory;
  return result;
}

OpenResult open_history(const std::string& path) {
  OpenResult result = open_history_quickly(path);
  if (result.report.outcome != OpenReport::Outcome::Opened) return result;
  PageVerdict verdict = check_history_pages(path);
  if (verdict.kind != PageVerdict::Kind::Damaged) return result;
  result.store.reset();
  return replace_history(path, std::move(verdict.reason));
}

}  // namespace korvane::secure_chat::history
