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
  WindowModes modes() {
    return {[this] { log.push_back("tray"); }, [this](const std::string& v) { log.push_back("about:" + v); },
            [this] { log.push_back("join_prompt"); }, [this] { log.push_back("secure_chat"); }};
  }
};

std::string dispatch(const std::vector<std::string>& args, Calls& calls, int& status) {
  std::FILE* out = std::tmpfile();
  status = dispatch_mode(args, calls.modes(), out);
  std::string text;
  std::rewind(out);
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
    EXPECT_EQ(out, row.calls.empty() ? "FATAL: unrecognized mode: " + what + "\n" : "") << what;
  }
}

TEST(DispatchMode, CopyAuthtokenWithoutDestinationFails) {
  Calls calls;
  int status = -1;
  EXPECT_EQ(dispatch({"copy_authtoken"}, calls, status), "FATAL: copy_authtoken requires additional argument\n");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(calls.log.empty());
}

}  // namespace
}  // namespace korvane
