/*
 * Turns the command line into a mode run: help and version are answered first, then start-up runs,
 * then the dispatcher picks among the window entry functions given here.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "about/about.h"
#include "join/join.h"
#include "main/desktop.h"
#include "main/modes.h"
#include "main/single_instance.h"
#include "main/startup.h"
#include "main/tray_main.h"
#include "secure_chat/mod/secure_chat.h"

int main(int argc, char** argv) {
  // With argc 0 both iterators equal argv, giving an empty list.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const auto status = korvane::run_info_option(args, stdout)) return *status;
  korvane::run_startup(argc > 0 ? argv[0] : nullptr);
  const korvane::WindowModes windows{
      korvane::tray_main, korvane::about_main, korvane::join_main, korvane::secure_chat_main,
      [] { return korvane::claim_single_instance(korvane::instance_name("Chat"), korvane::present_own_windows); }};
  return korvane::dispatch_mode(args, windows, stdout);
}
