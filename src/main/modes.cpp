#include "main/modes.h"

#include <cstdlib>

#include "serviceclient/service_client.h"

namespace korvane {

void copy_authtoken_main(const std::string& destination, const std::optional<std::string>& service_dir) {
  // pkexec starts us with a cleared environment, so a caller whose service
  // lives outside the default directory passes it along as an argument.
  if (service_dir) ::setenv("KORVANE_SERVICE_HOME", service_dir->c_str(), 1);
  refresh_user_token_copy(destination);
}

int dispatch_mode(const std::vector<std::string>& args, const WindowModes& windows, std::FILE* out) {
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
    windows.secure_chat();
  } else if (mode == "copy_authtoken") {
    if (args.size() < 2) {
      std::fputs("FATAL: copy_authtoken requires additional argument\n", out);
      std::fflush(out);
      return 1;
    }
    copy_authtoken_main(args[1], args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt);
  } else {
    std::fprintf(out, "FATAL: unrecognized mode: %s\n", mode.c_str());
    std::fflush(out);
  }
  return 0;
}

}  // namespace korvane
