/*
 * Checks start at login as it is kept in desktop entries: which entries count as on, what
 * switching writes or removes, which directories are searched, and how a path is quoted for the
 * Exec key. The fixture points the XDG variables at temporary directories and replaces the global
 * APPLICATION_PATH, because the functions under test read both. Tests set up files and then
 * compare the START_ON_LOGIN global with what is on disk. The last part runs a real program from
 * several directories and reads back the entry it wrote.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "autostart/start_on_login.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "util/app_paths.h"
#include "util/files.h"

using korvane::test::ScopedEnv;
using korvane::test::TempDir;

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The fixture does not reset START_ON_LOGIN. Tests that call toggle_start_on_login prepare only
// files, so the direction of the switch has to come from the entries on disk and not from a value
// left by an earlier test.
class StartOnLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = APPLICATION_PATH;
    // The space in the path makes quoting in the Exec line matter.
    APPLICATION_PATH = "/opt/Korvane UI/korvane-ui";
  }
  // Runs after a failed assertion too, so the changed path does not reach later tests.
  void TearDown() override { APPLICATION_PATH = saved_path_; }

  std::string autostart() const { return config / "autostart"; }
  // System-wide directories: "first" wins over "second".
  std::string system(const char* which) const { return system_root / which + "/autostart"; }
  // A fatal assertion leaves only this helper, not the test that called it, and it needs a
  // function returning void.
  static void put_in(const std::string& dir, const std::string& file, const std::string& content) {
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomic(dir + "/" + file, content));
  }
  void put(const std::string& file, const std::string& content) const { put_in(autostart(), file, content); }
  static std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    // With an error code, a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests compare whole vectors.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> files() const { return files_in(autostart()); }

  // The directories must be declared before the variables below, whose initialisers read their
  // paths. Destruction runs the other way, so the variables go first.
  TempDir config, system_root;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  ScopedEnv xdg_dirs{"XDG_CONFIG_DIRS", system_root / "first" + ":" + system_root / "second"};
  std::string saved_path_;
};

// extra lands at the end of the main group, unless it opens a group of its own, as the "[Desktop
// Action a]" rows do.
std::string entry(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/x\n" + extra;
}

struct DetectCase {
  const char* what;
  const char* file;
  std::string content;
  bool on;
};

TEST_F(StartOnLogin, DetectsEnabledEntriesByFileNameOrName) {
  // The product word counts in the file name or in the plain Name of the main group, in any case.
  // Hidden=true or the GNOME key set to false, again in the main group, turns the entry off.
  const DetectCase cases[] = {
      {"our own entry", "korvane-ui.desktop", entry("Korvane UI"), true},
      {"file name only", "korvane.desktop", entry("Something"), true},
      {"Name only, in capitals", "vpn-helper.desktop", entry("KORVANE Companion"), true},
      {"file name in capitals", "KorVane.desktop", entry("x"), true},
      {"unrelated", "other.desktop", entry("Other"), false},
      {"Hidden", "korvane.desktop", entry("Korvane", "Hidden=true\n"), false},
      {"disabled for GNOME", "korvane.desktop", entry("Korvane", "X-GNOME-Autostart-enabled=false\n"), false},
      {"explicitly enabled", "korvane.desktop", entry("Korvane", "Hidden=false\nX-GNOME-Autostart-enabled=true\n"),
       true},
      {"not a .desktop file", "korvane.desktop.bak", entry("Korvane"), false},
      {"Name of another group", "other.desktop", entry("Other", "[Desktop Action a]\nName=Korvane\n"), false},
      {"Hidden in another group", "korvane.desktop", entry("Korvane", "[Desktop Action a]\nHidden=true\n"), true},
      {"localized Name only", "other.desktop", entry("Other", "Name[de]=Korvane\n"), false},
  };
  for (const auto& c : cases) {
    // Without this, an enabled entry from an earlier row would keep the later "off" rows on.
    fs::remove_all(autostart());
    put(c.file, c.content);
    EXPECT_EQ(refresh_mac_start_on_login(), c.on) << c.what;
    EXPECT_EQ(START_ON_LOGIN, c.on) << c.what;
  }
}

TEST_F(StartOnLogin, SystemWideEntriesCountUnlessTheUsersOwnHidesThem) {
  struct Case {
    const char* what;
    // Pairs of file name and content for the user's directory and the two system-wide ones, in
    // order of precedence.
    std::vector<std::pair<std::string, std::string>> user, first, second;
    bool on;
  };
  const std::string ours = entry("Korvane UI");
  const std::string hidden = hidden_autostart_entry("Korvane UI");
  // Precedence goes by file name: the first directory holding a name decides for it, even when its
  // entry is hidden. That is why an enabled copy in "second" does not count once "first" hides the
  // same name, while a hidden entry under another name has no effect.
  const Case cases[] = {
      {"system-wide entry", {}, {{"korvane-ui.desktop", ours}}, {}, true},
      {"in a later system directory", {}, {}, {{"korvane-ui.desktop", ours}}, true},
      {"hidden by the user's entry", {{"korvane-ui.desktop", hidden}}, {{"korvane-ui.desktop", ours}}, {}, false},
      {"hidden in the first, enabled in the second",
       {},
       {{"korvane-ui.desktop", hidden}},
       {{"korvane-ui.desktop", ours}},
       false},
      {"user's enabled entry over a hidden system one",
       {{"korvane-ui.desktop", ours}},
       {{"korvane-ui.desktop", hidden}},
       {},
       true},
      {"a hidden entry of another file name hides nothing",
       {{"other.desktop", hidden}},
       {{"korvane-ui.desktop", ours}},
       {},
       true},
      {"unrelated system entry", {}, {{"other.desktop", entry("Other")}}, {}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(autostart());
    fs::remove_all(system_root / "first");
    fs::remove_all(system_root / "second");
    for (const auto& [file, content] : c.user) put(file, content);
    for (const auto& [file, content] : c.first) put_in(system("first"), file, content);
    for (const auto& [file, content] : c.second) put_in(system("second"), file, content);
    EXPECT_EQ(refresh_mac_start_on_login(), c.on) << c.what;
  }
}

TEST_F(StartOnLogin, ToggleOffHidesSystemWideEntriesAndRemovesTheUsersOwn) {
  put_in(system("first"), "korvane.desktop", entry("Korvane"));
  // Matches through its Name alone, so it has to be hidden under its own file name.
  put_in(system("second"), "vpn.desktop", entry("korvane helper"));
  put_in(system("second"), "other.desktop", entry("Other"));
  put("korvane-ui.desktop", entry("Korvane UI"));
  toggle_start_on_login();
  EXPECT_FALSE(START_ON_LOGIN);
  // The user's own entry is deleted, and each matching system-wide file gets a hiding entry of the
  // same name. other.desktop gets none.
  EXPECT_EQ(files(), (std::vector<std::string>{"korvane.desktop", "vpn.desktop"}));
  for (const char* file : {"korvane.desktop", "vpn.desktop"}) {
    const auto content = read_file(autostart() + "/" + file);
    ASSERT_TRUE(content) << file;
    EXPECT_FALSE(autostart_entry_enabled(*content)) << file;
    // The line breaks on both sides make this match a whole line.
    EXPECT_NE(content->find("\nHidden=true\n"), std::string::npos) << file;
  }
  // The system-wide files stay as they were.
  EXPECT_EQ(read_file(system("first") + "/korvane.desktop"), entry("Korvane"));
  EXPECT_EQ(files_in(system("second")), (std::vector<std::string>{"other.desktop", "vpn.desktop"}));

  // Switching on has to work from here too, where the user's directory holds only hiding entries.
  toggle_start_on_login();
  EXPECT_TRUE(START_ON_LOGIN);
}

TEST_F(StartOnLogin, ToggleOffWithoutAUserAutostartDirectoryCreatesIt) {
  put_in(system("first"), "korvane-ui.desktop", entry("Korvane UI"));
  // Guards the premise of the test: the directory has to come from the toggle.
  ASSERT_FALSE(fs::exists(autostart()));
  toggle_start_on_login();
  EXPECT_FALSE(START_ON_LOGIN);
  EXPECT_EQ(files(), (std::vector<std::string>{"korvane-ui.desktop"}));
}

TEST_F(StartOnLogin, NoAutostartDirectoryMeansOff) {
  // Set to true first, so that the false below shows the refresh wrote the value.
  START_ON_LOGIN = true;
  EXPECT_FALSE(refresh_mac_start_on_login());
  EXPECT_FALSE(START_ON_LOGIN);
}

TEST_F(StartOnLogin, ToggleOnWritesOurEntryWithTheApplicationPath) {
  put("other.desktop", entry("Other"));
  toggle_start_on_login();
  EXPECT_TRUE(START_ON_LOGIN);
  EXPECT_EQ(files(), (std::vector<std::string>{"korvane-ui.desktop", "other.desktop"}));
  const auto content = read_file(autostart() + "/korvane-ui.desktop");
  ASSERT_TRUE(content);
  // The quotes are part of the value, and the line breaks tie the match to one complete line.
  EXPECT_NE(content->find("\nExec=\"/opt/Korvane UI/korvane-ui\"\n"), std::string::npos) << *content;
  EXPECT_NE(content->find("\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(autostart_entry_enabled(*content));
}

TEST_F(StartOnLogin, ToggleOnReplacesOurDisabledEntry) {
  // A disabled entry reads as off, so the toggle switches on and has to overwrite this same file.
  put("korvane-ui.desktop", entry("Korvane UI", "Hidden=true\n"));
  toggle_start_on_login();
  EXPECT_TRUE(START_ON_LOGIN);
  EXPECT_EQ(files(), (std::vector<std::string>{"korvane-ui.desktop"}));
}

TEST_F(StartOnLogin, ToggleOffRemovesEveryEnabledProductEntryOnly) {
  put("korvane-ui.desktop", entry("Korvane UI"));
  put("helper.desktop", entry("korvane helper"));
  put("korvane-old.desktop", entry("Korvane", "Hidden=true\n"));
  put("other.desktop", entry("Other"));
  toggle_start_on_login();
  EXPECT_FALSE(START_ON_LOGIN);
  // korvane-old.desktop was already off and stays, as does the unrelated entry.
  EXPECT_EQ(files(), (std::vector<std::string>{"korvane-old.desktop", "other.desktop"}));
  toggle_start_on_login();
  EXPECT_TRUE(START_ON_LOGIN);
}

TEST_F(StartOnLogin, ToggleThatCannotWriteLeavesTheStateOff) {
  fs::create_directories(autostart());
  put("blocker", "");
  // A directory at our entry's path makes the write fail whoever we run as.
  fs::create_directories(autostart() + "/korvane-ui.desktop");
  toggle_start_on_login();
  // The flag reports what is on disk, not what was asked for.
  EXPECT_FALSE(START_ON_LOGIN);
}

TEST_F(StartOnLogin, ToggleWithoutAnExecutablePathWritesNothing) {
  APPLICATION_PATH.clear();
  toggle_start_on_login();
  EXPECT_FALSE(START_ON_LOGIN);
  // Holds both for a missing directory and for an empty one.
  EXPECT_TRUE(files().empty());
}

TEST(AutostartDir, FromXdgConfigHomeElseHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(autostart_dir(), "/cfg/autostart");
  }
  // Unset, empty and relative values are all passed over in favour of .config under HOME; the XDG
  // base directory rules accept only absolute paths.
  for (const std::optional<std::string>& xdg_value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/cfg")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(autostart_dir(), "/home/ann/.config/autostart");
  }
  // With no usable HOME either, there is no directory to name, and the result is empty rather than
  // a path such as "/.config/autostart".
  for (const std::optional<std::string>& home_value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", home_value);
    EXPECT_EQ(autostart_dir(), std::nullopt);
  }
}

TEST(SystemAutostartDirs, FromXdgConfigDirsElseEtcXdg) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> dirs;
  };
  // The list is split at colons and keeps its order. Empty and relative parts are dropped, so
  // "relative:/b::" leaves only /b, while a space belongs to the path.
  const Case cases[] = {
      {std::nullopt, {"/etc/xdg/autostart"}},          {"", {"/etc/xdg/autostart"}},        {"/a", {"/a/autostart"}},
      {"/a:/b c", {"/a/autostart", "/b c/autostart"}}, {"relative:/b::", {"/b/autostart"}},
  };
  for (const auto& c : cases) {
    ScopedEnv dirs("XDG_CONFIG_DIRS", c.value);
    EXPECT_EQ(system_autostart_dirs(), c.dirs) << c.value.value_or("(unset)");
  }
}

// Reads an Exec value back the way a session manager does: string escapes
// first, then the quoting rules of the Exec key. Returns the arguments.
std::vector<std::string> parse_exec(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      // A backslash before any other character yields that character, so a doubled backslash
      // becomes one.
      const char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string current;
  // have records that an argument has begun, even an empty one: a pair of quotes with nothing
  // between them still counts, while repeated spaces add nothing.
  bool quoted = false, have = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      // This is the second round of unescaping. Four backslashes in the file are two after the
      // loop above and one here.
      if (c == '\\' && i + 1 < unescaped.size()) {
        current += unescaped[++i];
      } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
        current += unescaped[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      current += unescaped[++i];
      have = true;
    } else {
      current += c;
      have = true;
    }
  }
  // The last argument has no space behind it to end it.
  if (have) args.push_back(current);
  return args;
}

TEST(DesktopExecQuote, QuotesEscapesAndRoundTrips) {
  struct Case {
    std::string path, value;
  };
  // Two layers add up: quoting puts a backslash before a double quote, dollar sign, backtick or
  // backslash, and the string escape then doubles each backslash. One backslash in a path
  // therefore becomes four. A percent sign is doubled because a single one starts a field code.
  const Case cases[] = {
      {"/usr/bin/korvane-ui", R"("/usr/bin/korvane-ui")"},
      {"/opt/My Apps/korvane-ui", R"("/opt/My Apps/korvane-ui")"},
      {R"(/opt/a"b/x)", R"("/opt/a\\"b/x")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {"/opt/`id`/x", R"("/opt/\\`id\\`/x")"},
      {R"(/opt/a\b/x)", R"("/opt/a\\\\b/x")"},
      {"/opt/100%/x", R"("/opt/100%%/x")"},
      {"/opt/a\nHidden=true/x", R"("/opt/a\nHidden=true/x")"},
      {"/opt/it's;&|<>*?#()~/x", R"("/opt/it's;&|<>*?#()~/x")"},
  };
  for (const auto& c : cases) {
    const std::string value = desktop_exec_quote(c.path);
    EXPECT_EQ(value, c.value) << c.path;
    // A raw line break would end the Exec line and let the rest of the path be read as another
    // key.
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_EQ(parse_exec(value), std::vector<std::string>{c.path}) << c.path;
  }
}

// Runs `path` with the current environment and waits; its exit status.
int run_program(const std::string& path) {
  // argv[0] is the full path, from which the probe sets its application path.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number directly, so a nonzero result means nothing was started.
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoginEntry, ExecNamesTheExecutableEvenInsideADotAppDirectory) {
  TempDir root;
  // The probe inherits these variables through environ. Pointing the system-wide list at a missing
  // directory keeps entries installed on the test machine from turning the probe's switch into
  // "off".
  ScopedEnv xdg("XDG_CONFIG_HOME", root / "config");
  ScopedEnv xdg_dirs("XDG_CONFIG_DIRS", root / "no-system-dirs");
  for (const std::string dir : {"Korvane Tools.app/Contents/MacOS", "bin", "tool.app"}) {
    // An entry left from the previous round would read as on, and the probe would switch it off
    // and exit with 1.
    fs::remove_all(root / "config");
    const std::string exe = root / dir + "/korvane-ui";
    fs::create_directories(root / dir);
    fs::copy_file(KORVANE_LOGIN_PROBE, exe);
    ASSERT_EQ(run_program(exe), 0) << dir;
    const auto content = read_file(root / "config/autostart/korvane-ui.desktop");
    ASSERT_TRUE(content) << dir;
    const size_t exec = content->find("\nExec=");
    ASSERT_NE(exec, std::string::npos);
    const size_t end = content->find('\n', exec + 1);
    // exec is the position of the line break before the key, and "\nExec=" is six characters long,
    // so the value starts at exec + 6 and has end - exec - 6 characters.
    const auto args = parse_exec(content->substr(exec + 6, end - exec - 6));
    ASSERT_EQ(args.size(), 1u) << *content;
    // Compares the files themselves, so a different spelling of the same path still passes.
    EXPECT_TRUE(fs::equivalent(args[0], exe)) << args[0];
    EXPECT_TRUE(fs::is_regular_file(args[0])) << args[0];
  }
}

TEST(DesktopExecQuote, ALineBreakInThePathAddsNoKey) {
  // Written unescaped, this path would put a line "Hidden=true" into the entry and switch it off.
  const std::string content = autostart_entry_for("/opt/a\nHidden=true\n/x");
  EXPECT_TRUE(autostart_entry_enabled(content));
  EXPECT_EQ(autostart_entry_name(content), "Korvane UI");
}

}  // namespace
}  // namespace korvane
