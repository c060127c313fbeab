// Black-box tests of the korvane-ui executable: arguments in, standard output,
// exit status and files out.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "util/files.h"

using korvane::test::TempDir;

namespace {

namespace fs = std::filesystem;

// Spawns the built program with a chosen argument list and environment, and collects what it
// printed and how it ended in an Outcome. The Cli fixture points the home, configuration and
// service directories at temporary ones, so a test can plant files before a run and inspect them
// afterwards. Successive runs within a test share state only through those files. Many tests pass
// the unknown mode "bogus", because start-up creates the application home and the cache even when
// the mode is then rejected. The test without a usable HOME works under the real /tmp and tidies
// up through CreatedPaths.
struct Outcome {
  // Stays -1 when the pipe or the spawn fails. No ended child yields that value, so such a failure
  // cannot match an expected status.
  int status = -1;
  std::string out;
};

// Runs korvane-ui with exactly the given environment (plus the sanitizer
// settings of the test run, so a sanitized build reports into the log).
Outcome run_ui(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_text{KORVANE_UI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Variables that are unset in the test's own environment are left out, not passed on as empty.
  for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env_text.push_back(std::string(pass) + "=" + v);
  }
  // These arrays point into the strings above, so they are filled only once argv_text and env_text
  // are complete; a later push_back there could move the strings and leave the pointers dangling.
  // Both arrays must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The actions run in the child in the order they were added, so the write end is copied onto
  // standard output before both original descriptors are closed. Standard error is not redirected
  // and does not appear in Outcome::out.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Outcome run;
  if (rc != 0) {
    ::close(fds[0]);
    return run;
  }
  // The parent has closed its own write end by now; otherwise the read below would never see end
  // of file. Reading to the end before waiting also matters: a child that filled the pipe would
  // block, and waitpid with it.
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
  int wstatus = 0;
  // A signal can interrupt the wait, so EINTR means trying again.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a child killed by a signal: an abort, signal 6, gives 134.
  // A crash therefore cannot look like the 0 or 1 the tests expect.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

// Builds a binary property list whose "$objects" array holds the network's dictionary between two
// plain strings, so an import has to pick the dictionary out from entries of another type.
std::string network_archive(uint64_t nwid, const char* name) {
  plist_t objects = plist_new_array();
  plist_t entry = plist_new_dict();
  plist_dict_set_item(entry, "nwid", plist_new_uint(nwid));
  plist_dict_set_item(entry, "name", plist_new_string(name));
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_array_append_item(objects, entry);
  plist_array_append_item(objects, plist_new_string("end"));
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$objects", objects);
  char* bin = nullptr;
  uint32_t len = 0;
  // Binary output can contain NUL bytes, so the string is built from the returned length.
  // Containers own the items put into them, and freeing root releases the whole tree; the output
  // buffer is separate and needs its own free.
  plist_to_bin(root, &bin, &len);
  std::string out(bin, len);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

class Cli : public ::testing::Test {
 protected:
  // Returns a new map on each call, so a test can erase or replace entries for one run without
  // affecting the next.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()}, {"XDG_CONFIG_HOME", config.path()}, {"KORVANE_SERVICE_HOME", service.path()}};
  }
  std::string app_home() const { return home / "Library/Application Support/Korvane"; }
  std::string cache() const { return app_home() + "/saved_networks.json"; }

  TempDir home, config, service;
};

TEST_F(Cli, ModeTableRowsOfTheShell) {
  struct Row {
    std::vector<std::string> args;
    const char* out;
    int status;
  };
  // Modes match exactly: a different case or a trailing space makes them unknown. An unknown mode
  // prints its message and still exits with 0, whereas a known mode lacking its argument exits
  // with 1.
  const Row rows[] = {
      {{"bogus"}, "FATAL: unrecognized mode: bogus\n", 0},
      {{"bogus", "extra", "args"}, "FATAL: unrecognized mode: bogus\n", 0},
      {{""}, "FATAL: unrecognized mode: \n", 0},
      {{"About"}, "FATAL: unrecognized mode: About\n", 0},
      {{"SECURE_CHAT"}, "FATAL: unrecognized mode: SECURE_CHAT\n", 0},
      {{"Copy_AuthToken", "/x"}, "FATAL: unrecognized mode: Copy_AuthToken\n", 0},
      {{"join_prompt "}, "FATAL: unrecognized mode: join_prompt \n", 0},
      {{"copy_authtoken"}, "FATAL: copy_authtoken requires additional argument\n", 1},
  };
  for (const auto& row : rows) {
    const Outcome run = run_ui(row.args, env());
    const std::string what = row.args[0];
    EXPECT_EQ(run.out, row.out) << what;
    EXPECT_EQ(run.status, row.status) << what;
  }
}

TEST_F(Cli, HelpAndVersionPrintWithoutADesktopAndWriteNoFile) {
  struct Row {
    std::vector<std::string> args;
    std::string out_start;
  };
  const Row rows[] = {
      {{"--help"}, "Usage: korvane-ui [MODE [ARGUMENT...]]\n"},
      {{"-h", "bogus"}, "Usage: korvane-ui [MODE [ARGUMENT...]]\n"},
      {{"--version"}, "korvane-ui " KORVANE_EXPECTED_VERSION "\n"},
  };
  for (const auto& row : rows) {
    const Outcome run = run_ui(row.args, env());  // no DISPLAY, no session bus
    EXPECT_EQ(run.status, 0) << row.args[0];
    // Only the start is compared, so the rest of the help text may change freely; the version
    // output is compared in full just below.
    EXPECT_EQ(run.out.substr(0, row.out_start.size()), row.out_start) << row.args[0];
    if (row.args[0] == "--version") {
      EXPECT_EQ(run.out, row.out_start);
    } else {
      EXPECT_NE(run.out.find("copy_authtoken HOME"), std::string::npos);
    }
    // Asking for help is not a first start: no application home, no cache.
    EXPECT_FALSE(fs::exists(home / "Library")) << row.args[0];
  }
}

TEST_F(Cli, CopyAuthtokenWithoutAnyTokenStillEndsWithZero) {
  TempDir dest;
  const Outcome run = run_ui({"copy_authtoken", dest.path()}, env());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  // With no token to copy, the destination must not even get an empty file.
  EXPECT_FALSE(fs::exists(dest / "Library/Application Support/Korvane/authtoken.secret"));
}

TEST_F(Cli, CopyAuthtokenWritesAPrivateCopyForTheDestination) {
  ASSERT_TRUE(korvane::write_file_atomic(service / "authtoken.secret", "s3cr3t-token\n", 0600));
  TempDir dest;
  // The caller's own discovery has created its per-user directory already.
  fs::create_directories(dest / "Library/Application Support/Korvane");
  const Outcome run = run_ui({"copy_authtoken", dest.path()}, env());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
  const std::string copy = dest / "Library/Application Support/Korvane/authtoken.secret";
  EXPECT_EQ(korvane::read_file(copy), "s3cr3t-token");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask includes the set-user-ID, set-group-ID and sticky bits, so the mode has to be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Cli, CopyAuthtokenTakesTheServiceDirectoryAsThirdArgument) {
  // The elevated run gets a cleared environment; only the argument says where
  // the service lives.
  ASSERT_TRUE(korvane::write_file_atomic(service / "authtoken.secret", "from-arg", 0600));
  TempDir dest;
  fs::create_directories(dest / "Library/Application Support/Korvane");
  auto environment = env();
  environment.erase("KORVANE_SERVICE_HOME");
  const Outcome run = run_ui({"copy_authtoken", dest.path(), service.path()}, environment);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(korvane::read_file(dest / "Library/Application Support/Korvane/authtoken.secret"), "from-arg");
}

TEST_F(Cli, FirstStartCreatesTheApplicationHomeAndAnEmptyCache) {
  const Outcome run = run_ui({"bogus"}, env());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::is_directory(app_home()));
  // The new cache is an empty JSON object, not a file of zero length.
  EXPECT_EQ(korvane::read_file(cache()), "{}");
}

TEST_F(Cli, ImportRunsOnlyWhileTheCacheIsAbsent) {
  fs::create_directories(app_home());
  const std::string dat = app_home() + "/networkinfo.dat";
  ASSERT_TRUE(korvane::write_file_atomic(dat, network_archive(26, "Office")));
  run_ui({"bogus"}, env());
  // The archive's numeric id appears as 16 lower-case hex digits, padded with zeros: 26 is 0x1a,
  // hence 000000000000001a. The 27 used below becomes 000000000000001b.
  const std::string office = R"({"000000000000001a":{"id":"000000000000001a","name":"Office"}})";
  EXPECT_EQ(korvane::read_file(cache()), office);

  // A changed archive is ignored while the cache exists, in every mode.
  ASSERT_TRUE(korvane::write_file_atomic(dat, network_archive(27, "Lab")));
  run_ui({"bogus"}, env());
  // Lacking its argument, this mode fails, but it goes through start-up first, which is all that
  // is needed here.
  run_ui({"copy_authtoken"}, env());
  EXPECT_EQ(korvane::read_file(cache()), office);

  // With the cache gone the import runs again and takes the archive as it is now, so Lab appears
  // and Office does not.
  fs::remove(cache());
  run_ui({"copy_authtoken"}, env());
  EXPECT_EQ(korvane::read_file(cache()), R"({"000000000000001b":{"id":"000000000000001b","name":"Lab"}})");
}

TEST_F(Cli, CacheThatIsNotARegularFileDoesNotStopTheProgram) {
  fs::create_directories(cache());  // a directory where the cache belongs
  const Outcome run = run_ui({"bogus"}, env());
  EXPECT_EQ(run.out, "FATAL: unrecognized mode: bogus\n");
  EXPECT_EQ(run.status, 0);
  // The directory must be left in place, not swapped for a file.
  EXPECT_TRUE(fs::is_directory(cache()));
}

// Notes which of a chain of paths exist, and removes again those that did not.
class CreatedPaths {
 public:
  // The chain has to list parents before their children, because the destructor walks it
  // backwards. Existence is recorded here, so the object must be created before the run it
  // watches.
  explicit CreatedPaths(std::vector<fs::path> chain) : chain_(std::move(chain)) {
    for (const auto& p : chain_) existed_.push_back(fs::exists(p));
  }
  ~CreatedPaths() {
    // The index is unsigned, so it is tested before being decremented: a chain of four visits 3,
    // 2, 1, 0. Children go before their parents, since a directory can be removed only when empty.
    for (size_t i = chain_.size(); i-- > 0;) {
      // The overload taking an error code reports a failure without throwing, which matters in a
      // destructor.
      std::error_code ec;
      if (!existed_[i]) fs::remove(chain_[i], ec);  // a directory others filled meanwhile stays
    }
  }
  bool existed(size_t i) const { return existed_[i]; }

 private:
  std::vector<fs::path> chain_;
  std::vector<bool> existed_;
};

TEST_F(Cli, WithoutHomeTheApplicationHomeIsUnderTmp) {
  const fs::path root_home = "/Library/Application Support/Korvane";
  // An unset HOME and an empty one must lead to the same place.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string what = home ? "empty HOME" : "no HOME";
    // Created anew in each round and destroyed at its end, so whatever the first round added under
    // /tmp is gone before the second one has to create it again.
    const CreatedPaths tmp({"/tmp/Library", "/tmp/Library/Application Support",
                            "/tmp/Library/Application Support/Korvane",
                            "/tmp/Library/Application Support/Korvane/saved_networks.json"});
    const CreatedPaths root({"/Library", "/Library/Application Support", root_home});
    auto environment = env();
    environment.erase("HOME");
    if (home) environment["HOME"] = *home;
    const Outcome run = run_ui({"korvane-shell-test-no-home"}, environment);
    EXPECT_EQ(run.out, "FATAL: unrecognized mode: korvane-shell-test-no-home\n") << what;
    EXPECT_EQ(run.status, 0) << what;
    EXPECT_TRUE(fs::is_directory("/tmp/Library/Application Support/Korvane")) << what;
    EXPECT_TRUE(fs::is_regular_file("/tmp/Library/Application Support/Korvane/saved_networks.json")) << what;
    // Index 2 is root_home. If it was there before the run, its presence afterwards proves
    // nothing, so the check is skipped.
    if (!root.existed(2)) {
      EXPECT_FALSE(fs::exists(root_home)) << what;
    }
  }
}

// Each of these files once aborted every start until it was removed.
TEST_F(Cli, StartUpSurvivesFilesThatCrashedTheParser) {
  // The expected cache differs by file: the first still yields its Office entry, while the two
  // deeply nested ones yield an empty object.
  const struct {
    const char* file;
    const char* json;
  } cases[] = {
      {"nul-key.bplist", R"({"000000000000001a":{"id":"000000000000001a","name":"Office"}})"},
      {"deep-nesting.xml", "{}"},
      {"deep-nesting.bplist", "{}"},
  };
  for (const auto& c : cases) {
    // Removes the cache left by the previous case; while it exists, the next file would not be
    // imported.
    fs::remove_all(app_home());
    fs::create_directories(app_home());
    fs::copy_file(std::string(KORVANE_NETINFO_FIXTURES) + "/" + c.file, app_home() + "/networkinfo.dat");
    // The first start imports the file and the second finds the cache already written; both must
    // end normally with the same content.
    for (int start = 0; start < 2; ++start) {
      const Outcome run = run_ui({"bogus"}, env());
      EXPECT_EQ(run.out, "FATAL: unrecognized mode: bogus\n") << c.file << " start " << start;
      EXPECT_EQ(run.status, 0) << c.file << " start " << start;
      EXPECT_EQ(korvane::read_file(cache()), c.json) << c.file << " start " << start;
    }
  }
}

}  // namespace
