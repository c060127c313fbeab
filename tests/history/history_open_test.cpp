// Opening the history file: created private whatever the umask, and a file
// that is not a usable database is set aside whole, never deleted, while a
// lock held by someone else is not mistaken for damage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "history_support.h"
#include "secure_chat/history/page_check.h"
#include "secure_chat/history/schema.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvane::test {
namespace {

using Outcome = history::OpenReport::Outcome;
namespace fs = std::filesystem;

// The tests write to this one conversation, so the counts read back match the lines written.
constexpr const char* kNet = "8056c2e21c000001";
constexpr const char* kPeer = "0123456789";

mode_t mode_of(const std::string& path) {
  // Yields the permission bits without the file type. A path that cannot be examined gives 0,
  // which then fails a comparison with 0600.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A database with lines in it, closed cleanly (the WAL folded back in).
void make_history(const std::string& path, int lines) {
  auto opened = history::open_history(path);
  // Each line carries 200 characters, so 400 lines are at least 80000 bytes, enough pages to cut
  // or overwrite. The store closes the database when it goes out of scope here.
  for (int i = 0; i < lines; ++i) opened.store->append(incoming(kNet, kPeer, i, std::string(200, 'a' + i % 26)));
}

// The umask belongs to the whole process, so it is put back on leaving the scope, even when an
// ASSERT returns early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(HistoryFileMode, CreatedPrivateWhateverTheUmask) {
  // A file created as 0644 would stay 0644 under 022 and 0 and become 0600 only under 077, so the
  // first two masks are the telling ones.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    TempDir dir("korvane-history");
    const std::string path = dir / "secure_chat_history.sqlite3";
    // Set once the directory exists, so the mask applies to the files made by the open and not to
    // the directory.
    ScopedUmask umask(mask);
    auto opened = history::open_history(path);
    ASSERT_EQ(opened.report.outcome, Outcome::Created) << opened.report.reason;
    // A write makes SQLite create its side files; they take the file's mode.
    ASSERT_TRUE(opened.store->append(incoming(kNet, kPeer, 1, "x")));
    EXPECT_EQ(mode_of(path), 0600u) << "umask " << mask;
    // The side files are checked while the store is open, because SQLite removes them when the
    // last connection closes cleanly.
    EXPECT_EQ(mode_of(path + "-wal"), 0600u) << "umask " << mask;
    EXPECT_EQ(mode_of(path + "-shm"), 0600u) << "umask " << mask;
  }
}

TEST(HistoryFileMode, AnExistingFileOpenToOthersIsMadePrivate) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  make_history(path, 3);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto opened = history::open_history(path);
  EXPECT_EQ(opened.report.outcome, Outcome::Opened);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(opened.store->newest({kNet, kPeer}, 10)->size(), 3u);
}

TEST(HistoryOpen, StartsAtTheNewestSchemaInWalMode) {
  TempDir dir("korvane-history");
  const std::string path = dir / "h.sqlite3";
  make_history(path, 1);
  sqlite3* db = nullptr;
  // A plain SQLite connection looks at the file after the store has closed. The schema version and
  // WAL mode are both stored in the file, so they show what the open left behind.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), history::latest_schema_version());
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The text belongs to the statement, so it is compared before the statement is finalized.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

struct Broken {
  const char* name;
  // Puts the broken thing at `path`.
  std::function<void(const std::string& path)> make;
};

// Each recipe starts from a path where nothing exists yet. Some break a real history, while others
// make a healthy SQLite file that this code cannot use.
std::vector<Broken> broken_files() {
  return {
      {"garbage", [](const std::string& p) { write_text(p, std::string(5000, '\x5a') + "not a database"); }},
      {"text file", [](const std::string& p) { write_text(p, "{\"contacts\": []}\n"); }},
      {"truncated to its header",
       [](const std::string& p) {
         make_history(p, 400);
         // An SQLite header is exactly 100 bytes, so the file still starts like a database but has
         // no content behind it.
         fs::resize_file(p, 100);
       }},
      {"truncated mid-way",
       [](const std::string& p) {
         make_history(p, 400);
         fs::resize_file(p, fs::file_size(p) / 2);
       }},
      {"pages overwritten",
       [](const std::string& p) {
         make_history(p, 400);
         auto bytes = read_text(p).value();
         // Bytes 8192 to 24575 are overwritten, so the header at the start stays readable. The
         // cast keeps the low eight bits: byte 8193 becomes 57351 mod 256 = 7.
         for (size_t i = 4096 * 2; i < bytes.size() && i < 4096 * 6; ++i) bytes[i] = static_cast<char>(i * 7);
         write_text(p, bytes);
       }},
      {"a data page deep in the table is garbage",
       [](const std::string& p) {
         make_thread(p, kNet, kPeer, 2000);
         ASSERT_TRUE(garble_page_holding(p, "line 5 "));
       }},
      {"a directory", [](const std::string& p) { fs::create_directories(p + "/inside"); }},
      {"a newer schema",
       [](const std::string& p) {
         make_history(p, 3);
         // The lines are intact, but the version is higher than this code knows, so the file is
         // set aside rather than used.
         ASSERT_EQ(run_sql(p, "PRAGMA user_version = 99"), SQLITE_OK);
       }},
      {"a foreign table of the same name",
       [](const std::string& p) { ASSERT_EQ(run_sql(p, "CREATE TABLE chat_lines (x INTEGER)"), SQLITE_OK); }},
      {"current version without its table",
       [](const std::string& p) {
         // The version number alone is not enough: the table that goes with it has to be there.
         ASSERT_EQ(run_sql(p, "CREATE TABLE other (x); PRAGMA user_version = 1"), SQLITE_OK);
       }},
  };
}

TEST(HistoryOpen, AnUnusableFileIsSetAsideWholeAndANewOneStarted) {
  for (const auto& broken : broken_files()) {
    SCOPED_TRACE(broken.name);
    TempDir dir("korvane-history");
    const std::string path = dir / "secure_chat_history.sqlite3";
    broken.make(path);
    // Noted before the open, because afterwards the path names the new database.
    const bool was_directory = fs::is_directory(path);
    const std::string original = was_directory ? "" : read_text(path).value();

    auto opened = history::open_history(path);
    EXPECT_EQ(opened.report.outcome, Outcome::Replaced) << opened.report.reason;
    EXPECT_FALSE(opened.report.reason.empty());
    ASSERT_FALSE(opened.report.set_aside_to.empty());
    // The new name extends the old path, so the file stays in the same directory.
    EXPECT_TRUE(opened.report.set_aside_to.starts_with(path + ".broken-"));
    // Nothing is lost: the old bytes (or the directory) sit under the new name.
    if (was_directory) {
      EXPECT_TRUE(fs::is_directory(opened.report.set_aside_to + "/inside"));
    } else {
      EXPECT_EQ(read_text(opened.report.set_aside_to), original);
    }
    // The new database works and is private.
    ASSERT_FALSE(opened.store->in_memory());
    EXPECT_TRUE(opened.store->newest({kNet, kPeer}, 10)->empty());
    ASSERT_TRUE(opened.store->append(incoming(kNet, kPeer, 1, "after")));
    EXPECT_EQ(mode_of(path), 0600u);
    // Closing and opening again shows that the replacement is accepted as an ordinary history and
    // not replaced a second time.
    opened.store.reset();
    EXPECT_EQ(history::open_history(path).report.outcome, Outcome::Opened);
  }
}

// The open costs the same for any file size: damage past the header and the
// schema is not its business. The newest page is served, and the separate
// check of every page finds what the open let through.
TEST(HistoryOpen, DamageDeepInTheFileIsLeftToThePageCheck) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  make_thread(path, kNet, kPeer, 2000);
  // The same file is sound before the page is garbled, so the later verdict comes from that change
  // alone.
  EXPECT_EQ(history::check_history_pages(path).kind, history::PageVerdict::Kind::Sound);
  ASSERT_TRUE(garble_page_holding(path, "line 5 "));

  // The same damage makes open_history replace the file, as in the broken-file table; this quicker
  // open accepts it.
  auto opened = history::open_history_quickly(path);
  ASSERT_EQ(opened.report.outcome, Outcome::Opened) << opened.report.reason;
  const auto newest = opened.store->newest({kNet, kPeer}, 200);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 200u);
  EXPECT_TRUE(newest->back().text.starts_with("line 1999 "));
  EXPECT_FALSE(opened.store->damage_seen());

  const auto verdict = history::check_history_pages(path);
  EXPECT_EQ(verdict.kind, history::PageVerdict::Kind::Damaged);
  EXPECT_FALSE(verdict.reason.empty());
  // A query that reaches the page fails, and says why.
  EXPECT_FALSE(opened.store->older_than({kNet, kPeer}, 100, 200));
  EXPECT_TRUE(opened.store->damage_seen());
}

TEST(HistoryOpen, APageCheckStoppedBeforeItStartsReadsNothing) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  make_thread(path, kNet, kPeer, 10);
  history::PageCheckStop stop;
  stop.stop();
  // The file is healthy, so a finished check would say Sound. Unknown keeps a stopped check from
  // passing for either verdict.
  EXPECT_EQ(history::check_history_pages(path, &stop).kind, history::PageVerdict::Kind::Unknown);
}

TEST(HistoryOpen, AStaleJournalGoesAsideWithItsDatabase) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  write_text(path, "garbage that is not a database at all, long enough to have a header .....");
  // SQLite finds a journal by the database's name. Left in place, this one would sit beside the
  // new database, so it has to move with the old file.
  write_text(path + "-wal", "journal bytes of the broken file");
  auto opened = history::open_history(path);
  ASSERT_EQ(opened.report.outcome, Outcome::Replaced);
  EXPECT_EQ(read_text(opened.report.set_aside_to + "-wal"), "journal bytes of the broken file");
  ASSERT_TRUE(opened.store->append(incoming(kNet, kPeer, 1, "kept")));
  opened.store.reset();
  auto again = history::open_history(path);
  EXPECT_EQ(again.report.outcome, Outcome::Opened);
  // Finding the line after another open shows that it reached the new file and that the old
  // journal did not get in its way.
  EXPECT_EQ(again.store->newest({kNet, kPeer}, 10)->size(), 1u);
}

TEST(HistoryOpen, AnEmptyFileBecomesADatabase) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  write_text(path, "");
  auto opened = history::open_history(path);
  // SQLite takes a zero-length file for an empty database, so it is filled in where it stands and
  // counts as opened, neither created nor replaced.
  EXPECT_EQ(opened.report.outcome, Outcome::Opened) << opened.report.reason;
  EXPECT_TRUE(opened.report.set_aside_to.empty());
  EXPECT_TRUE(opened.store->append(incoming(kNet, kPeer, 1, "x")));
}

TEST(HistoryOpen, ALockHeldElsewhereIsNotDamage) {
  TempDir dir("korvane-history");
  const std::string path = dir / "secure_chat_history.sqlite3";
  // A database of the current schema in rollback-journal mode, locked
  // exclusively by another connection: switching it to WAL has to wait.
  make_history(path, 2);
  // In WAL mode an exclusive transaction would still let others read. With a rollback journal it
  // shuts out readers too, so the open meets a real lock.
  ASSERT_EQ(run_sql(path, "PRAGMA journal_mode = DELETE"), SQLITE_OK);
  const std::string before = read_text(path).value();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto opened = history::open_history(path);
  EXPECT_EQ(opened.report.outcome, Outcome::InMemory);
  EXPECT_TRUE(opened.report.set_aside_to.empty());
  EXPECT_FALSE(opened.report.reason.empty());
  // The session goes on in memory, so appending still works although the file cannot be used.
  EXPECT_TRUE(opened.store->in_memory());
  EXPECT_TRUE(opened.store->append(incoming(kNet, kPeer, 1, "kept for this session")));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  opened.store.reset();

  // Compared before the next open, which switches the file back to WAL and so changes its header.
  EXPECT_EQ(read_text(path), before);
  auto later = history::open_history(path);
  EXPECT_EQ(later.report.outcome, Outcome::Opened);
  // Only the two original lines are there: the line added during the locked session lived in
  // memory and ended with it.
  EXPECT_EQ(later.store->newest({kNet, kPeer}, 10)->size(), 2u);
}

TEST(HistoryOpen, ADirectoryThatCannotBeWrittenLeavesTheSessionInMemory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the unprivileged run covers this";
  TempDir dir("korvane-history");
  const std::string home = dir / "home";
  fs::create_directories(home);
  // Mode 0500 lets the owner enter and list the directory but not create files in it, so the
  // database cannot be made.
  ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
  auto opened = history::open_history(home + "/secure_chat_history.sqlite3");
  EXPECT_EQ(opened.report.outcome, Outcome::InMemory);
  EXPECT_FALSE(opened.report.reason.empty());
  EXPECT_TRUE(opened.store->append(incoming(kNet, kPeer, 1, "x")));
  ::chmod(home.c_str(), 0700);
}

}  // namespace
}  // namespace korvane::test
