/*
 * Checks what dispatch_mode does with a list of arguments: which window callback it runs, what it
 * prints and which status it returns. A Calls object supplies callbacks that append a word to its
 * log, and dispatch() runs one call against a temporary file and hands back the printed text. Each
 * test compares log, text and status with its expected values, so a wrong window shows up as well
 * as a wrong message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/modes.h"

namespace korvane {
namespace {

// Which window entry a dispatch called, and with what.
struct Calls {
  std::vector<std::string> log;
  // The callbacks capture this, so the Calls object has to stay alive and in place while the
  // returned WindowModes is in use.
  WindowModes modes() {
    return {[this] { log.push_back("tray"); },
            [this](const std::string& v) { log.push_back("about:" + v); },
            [this] { log.push_back("join_prompt"); },
            [this] { log.push_back("secure_chat"); },
            {}};
  }
};

std::string dispatch(const std::vector<std::string>& args, Calls& calls, int& status) {
  std::FILE* out = std::tmpfile();
  status = dispatch_mode(args, calls.modes(), out);
  std::string text;
  // One stream serves for writing and reading, and C requires repositioning between the two;
  // without it the read would also start behind the text.
  std::rewind(out);
  // c is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

TEST(DispatchMode, WindowModesReachTheirEntryAndEndWithZero) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {{}, {"tray"}},
      {{"about"}, {"about:???"}},
      {{"about", "1.14.2"}, {"about:1.14.2"}},
      {{"about", ""}, {"about:"}},
      {{"about", "1.0", "ignored"}, {"about:1.0"}},
      {{"join_prompt"}, {"join_prompt"}},
      {{"join_prompt", "ignored"}, {"join_prompt"}},
      {{"secure_chat"}, {"secure_chat"}},
      {{"Secure_Chat"}, {}},
      {{"tray"}, {}},
  };
  for (const auto& row : rows) {
    Calls calls;
    int status = -1;
    const std::string out = dispatch(row.args, calls, status);
    const std::string what = row.args.empty() ? "(none)" : row.args[0];
    EXPECT_EQ(calls.log, row.calls) << what;
    EXPECT_EQ(status, 0) << what;
    // Rows without an expected call are the unrecognized words, which print a FATAL line and still
    // end with 0.
    EXPECT_EQ(out, row.calls.empty() ? "FATAL: unrecognized mode: " + what + "\n" : "") << what;
  }
}

TEST(DispatchMode, ChatWindowRunsOnlyWhenItsInstanceIsClaimed) {
  for (const bool claimed : {true, false}) {
    Calls calls;
    WindowModes modes = calls.modes();
    int asked = 0;
    modes.claim_chat_instance = [&] {
      ++asked;
      return claimed;
    };
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(dispatch_mode({"secure_chat"}, modes, out), 0) << claimed;
    EXPECT_EQ(asked, 1);
    // A refused claim opens nothing, yet the status above stays 0.
    EXPECT_EQ(calls.log, claimed ? std::vector<std::string>{"secure_chat"} : std::vector<std::string>{}) << claimed;
    // The other windows never ask.
    EXPECT_EQ(dispatch_mode({"about"}, modes, out), 0);
    EXPECT_EQ(dispatch_mode({}, modes, out), 0);
    EXPECT_EQ(asked, 1);
    std::fclose(out);
  }
}

TEST(DispatchMode, CopyAuthtokenWithoutDestinationFails) {
  Calls calls;
  int status = -1;
  EXPECT_EQ(dispatch({"copy_authtoken"}, calls, status), "FATAL: copy_authtoken requires additional argument\n");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(calls.log.empty());
}

TEST(DispatchMode, HelpAndVersionPrintAndEndWithZeroWithoutAMode) {
  struct Row {
    std::vector<std::string> args;
    std::string out;  // empty: the unrecognized-mode line
  };
  const std::string version = "korvane-ui " KORVANE_EXPECTED_VERSION "\n";
  // The first word decides: "--version" followed by "--help" prints the version.
  const Row rows[] = {
      {{"--help"}, usage_text()},
      {{"-h"}, usage_text()},
      {{"--help", "about"}, usage_text()},
      {{"--version"}, version},
      {{"--version", "--help"}, version},
      {{"--Help"}, ""},
      {{"-help"}, ""},
      {{"help"}, ""},
      {{"--versions"}, ""},
      {{"-v"}, ""},
      {{"--"}, ""},
  };
  for (const auto& row : rows) {
    Calls calls;
    int status = -1;
    const std::string out = dispatch(row.args, calls, status);
    const std::string& word = row.args[0];
    EXPECT_EQ(out, row.out.empty() ? "FATAL: unrecognized mode: " + word + "\n" : row.out) << word;
    EXPECT_EQ(status, 0) << word;
    EXPECT_TRUE(calls.log.empty()) << word;
  }
}

TEST(DispatchMode, UsageNamesEveryModeAndEnvironmentVariable) {
  const std::string usage = usage_text();
  for (const char* word : {"Usage: korvane-ui", "join_prompt", "about [VERSION]", "secure_chat", "copy_authtoken HOME",
                           "--help", "--version", "HOME", "KORVANE_SERVICE_HOME", "KORVANE_PKEXEC", "XDG_CONFIG_HOME",
                           "XDG_CONFIG_DIRS", "(none)"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
  // Read on an 80-column terminal without wrapping.
  size_t start = 0;
  // The length excludes the line break, so exactly 80 bytes pass. Text behind the last break would
  // go unmeasured, which the check of the final character rules out.
  for (size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
  }
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace korvane
