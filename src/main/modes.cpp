/*
 * Maps the first argument to an action and the process's exit status. Information options are
 * tried first, then an empty list means the tray, and otherwise the first word picks a window
 * callback or the token copy. The window code is reached only through the callbacks in
 * WindowModes, and messages go to the stream the caller passes.
 */
#include "main/modes.h"

#include <cstdlib>

#include "serviceclient/service_client.h"

#ifndef KORVANE_VERSION
// Must be a string literal, since the version line is built by joining adjacent literals.
#define KORVANE_VERSION "unknown"
#endif

namespace korvane {

const char* usage_text() {
  return "Usage: korvane-ui [MODE [ARGUMENT...]]\n"
         "\n"
         "The desktop companion of the Korvane service: a tray icon whose menu shows the\n"
         "service, its networks and their settings, and the windows opened from it.\n"
         "\n"
         "Modes:\n"
         "  (none)                     the tray icon and its menu\n"
         "  join_prompt                the join dialog; prints \"!!!JOIN\" and the chosen\n"
         "                             network ID on standard output\n"
         "  about [VERSION]            the About window, showing VERSION (else \"???\")\n"
         "  secure_chat                the secure chat window\n"
         "  copy_authtoken HOME [DIR]  copy the service's auth token into the application\n"
         "                             folder under HOME for the user to read (as root,\n"
         "                             through pkexec); DIR is the service's folder\n"
         "  --help                     print this text\n"
         "  --version                  print the version\n"
         "\n"
         "Environment:\n"
         "  HOME                  the user's home; the application folder is\n"
         "                        $HOME/Library/Application Support/Korvane (HOME unset:\n"
         "                        /tmp in its place)\n"
         "  KORVANE_SERVICE_HOME  the service's folder with its port and auth token files\n"
         "                        (default /Library/Application Support/Korvane)\n"
         "  KORVANE_PKEXEC        the program run in place of pkexec for the token copy\n"
         "  XDG_CONFIG_HOME       start at login writes autostart/korvane-ui.desktop here\n"
         "                        (default $HOME/.config)\n"
         "  XDG_CONFIG_DIRS       system autostart folders consulted for start at login\n"
         "  XDG_DATA_DIRS         where the icon theme with the tray icons is found\n"
         "  DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS\n"
         "                        the desktop session of the windows and the tray icon\n";
}

// Only the first argument is examined, so {"about", "--help"} gives nothing here and dispatch_mode
// then passes "--help" to the About window as its version. An empty result tells the caller to
// carry on; 0 is a finished run.
std::optional<int> run_info_option(const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(usage_text(), out);
  } else if (args[0] == "--version") {
    std::fputs("korvane-ui " KORVANE_VERSION "\n", out);
  } else {
    return std::nullopt;
  }
  std::fflush(out);
  return 0;
}

// The variable is set before the refresh runs, replacing an inherited value. Without a service_dir
// the environment stays as it was.
void copy_authtoken_main(const std::string& destination, const std::optional<std::string>& service_dir) {
  // pkexec starts us with a cleared environment, so a caller whose service
  // lives outside the default directory passes it along as an argument.
  if (service_dir) ::setenv("KORVANE_SERVICE_HOME", service_dir->c_str(), 1);
  refresh_user_token_copy(destination);
}

int dispatch_mode(const std::vector<std::string>& args, const WindowModes& windows, std::FILE* out) {
  // main has already tried this, so from there it yields nothing; it makes the options work for
  // callers that come here directly.
  if (const auto status = run_info_option(args, out)) return *status;
  if (args.empty()) {
    windows.tray();
    return 0;
  }
  const std::string& mode = args[0];
  if (mode == "about") {
    windows.about(args.size() > 1 ? args[1] : "???");
  } else if (mode == "join_prompt") {
    windows.join_prompt();
  } else if (mode == "secure_chat") {
    // An empty claim callback counts as permission, while a false answer skips the window and
    // still ends with 0. The other callbacks are called unchecked, and an empty std::function
    // throws std::bad_function_call, so they must be set.
    if (!windows.claim_chat_instance || windows.claim_chat_instance()) windows.secure_chat();
  } else if (mode == "copy_authtoken") {
    if (args.size() < 2) {
      std::fputs("FATAL: copy_authtoken requires additional argument\n", out);
      std::fflush(out);
      return 1;
    }
    // {"copy_authtoken", "/home/u"} has size 2 and passes no folder; a third element becomes
    // service_dir.
    copy_authtoken_main(args[1], args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt);
  } else {
    std::fprintf(out, "FATAL: unrecognized mode: %s\n", mode.c_str());
    std::fflush(out);
  }
  return 0;
}

}  // namespace korvane
