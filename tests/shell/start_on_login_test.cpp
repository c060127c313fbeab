#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/start_on_login.h"
#include "temp_dir.h"
#include "util/app_paths.h"
#include "util/files.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StartOnLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = APPLICATION_PATH;
    APPLICATION_PATH = "/opt/Korvane UI/korvane-ui";
  }
  void TearDown() override { APPLICATION_PATH = saved_path_; }

  std::string autostart() const { return config / "autostart"; }
  void put(const std::string& file, const std::string& content) const {
    fs::create_directories(autostart());
    ASSERT_TRUE(write_file_atomic(autostart() + "/" + file, content));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(autostart(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path()};
  std::string saved_path_;
};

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
    fs::remove_all(autostart());
    put(c.file, c.content);
    EXPECT_EQ(refresh_mac_start_on_login(), c.on) << c.what;
    EXPECT_EQ(START_ON_LOGIN, c.on) << c.what;
  }
}

TEST_F(StartOnLogin, NoAutostartDirectoryMeansOff) {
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
  EXPECT_NE(content->find("\nExec=\"/opt/Korvane UI/korvane-ui\"\n"), std::string::npos) << *content;
  EXPECT_NE(content->find("\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(autostart_entry_enabled(*content));
}

TEST_F(StartOnLogin, ToggleOnReplacesOurDisabledEntry) {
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
  EXPECT_FALSE(START_ON_LOGIN);
}

TEST_F(StartOnLogin, ToggleWithoutAnExecutablePathWritesNothing) {
  APPLICATION_PATH.clear();
  toggle_start_on_login();
  EXPECT_FALSE(START_ON_LOGIN);
  EXPECT_TRUE(files().empty());
}

TEST(AutostartDir, FromXdgConfigHomeElseHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(autostart_dir(), "/cfg/autostart");
  }
  for (const std::optional<std::string>& xdg_value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>("relative/cfg")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(autostart_dir(), "/home/ann/.config/autostart");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(autostart_dir(), std::nullopt);
}

// Reads an Exec value back the way a session manager does: string escapes
// first, then the quoting rules of the Exec key. Returns the arguments.
std::vector<std::string> parse_exec(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, have = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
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
  if (have) args.push_back(current);
  return args;
}

TEST(DesktopExecQuote, QuotesEscapesAndRoundTrips) {
  struct Case {
    std::string path, value;
  };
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
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_EQ(parse_exec(value), std::vector<std::string>{c.path}) << c.path;
  }
}

TEST(DesktopExecQuote, ALineBreakInThePathAddsNoKey) {
  const std::string content = autostart_entry_for("/opt/a\nHidden=true\n/x");
  EXPECT_TRUE(autostart_entry_enabled(content));
  EXPECT_EQ(autostart_entry_name(content), "Korvane UI");
}

}  // namespace
}  // namespace korvane
