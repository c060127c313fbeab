#pragma once
// Dispatch on the mode word, the first argument after the program name.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The window modes live in libraries above this one; the executable hands
// their entry functions in.
struct WindowModes {
  std::function<void()> tray;
  std::function<void(const std::string& version)> about;
  std::function<void()> join_prompt;
  std::function<void()> secure_chat;
  // Asked before the chat window starts: false when a chat window already runs
  // in this session (it has been brought to the front), and this start ends
  // with status 0. Empty: every start opens a window.
  std::function<bool()> claim_chat_instance;
};

// The elevated token copy: discovery without elevation, `destination` as the
// home directory, the result discarded.
void copy_authtoken_main(const std::string& destination, const std::optional<std::string>& service_dir);

// "--help" (or "-h") and "--version" as the first argument print the usage or
// "korvane-ui VERSION" on `out` and give status 0; anything else gives nothing.
// main asks this before start-up, so asking for help writes no file.
std::optional<int> run_info_option(const std::vector<std::string>& args, std::FILE* out);

// The usage text: every mode and the environment variables read.
const char* usage_text();

// Runs the mode chosen by `args` (argv without the program name) and returns
// the process's exit status. The FATAL lines go to `out`.
int dispatch_mode(const std::vector<std::string>& args, const WindowModes& windows, std::FILE* out);

}  // namespace korvane
