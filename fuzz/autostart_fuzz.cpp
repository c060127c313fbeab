// Autostart entries: the user's and a system-wide entry of the same file name
// as start at login reads them, then one toggle, which must switch the state.
// Input: user entry, NUL, system entry, NUL, the program path.
#include <cstdint>
#include <string>

#include "autostart/start_on_login.h"
#include "support/fuzz_support.h"
#include "util/app_paths.h"

namespace {
std::string g_user_dir, g_system_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = korvane::fuzz::scratch_dir();
  g_user_dir = dir + "/config/autostart";
  g_system_dir = dir + "/config-dirs/autostart";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 3);
  const std::string user(parts[0]);
  (void)autostart_entry_enabled(user);
  (void)autostart_entry_name(user);

  fuzz::reset_dir(g_user_dir);
  fuzz::reset_dir(g_system_dir);
  if (!user.empty()) fuzz::write_bytes(g_user_dir + "/korvane-ui.desktop", user);
  if (parts.size() > 1 && !parts[1].empty()) fuzz::write_bytes(g_system_dir + "/korvane-ui.desktop", parts[1]);
  APPLICATION_PATH = parts.size() > 2 && !parts[2].empty() ? std::string(parts[2]) : "/usr/bin/korvane-ui";

  // The entry written for any program path is one that starts it.
  const std::string ours = autostart_entry_for(APPLICATION_PATH);
  KORVANE_FUZZ_CHECK(autostart_entry_enabled(ours));
  KORVANE_FUZZ_CHECK(autostart_entry_name(ours) == "Korvane UI");
  KORVANE_FUZZ_CHECK(!autostart_entry_enabled(hidden_autostart_entry(autostart_entry_name(user))));

  const bool before = refresh_mac_start_on_login();
  toggle_start_on_login();
  KORVANE_FUZZ_CHECK(refresh_mac_start_on_login() != before);
  return 0;
}
