/*
 * Prepares the paths, the login-start state, the application folder and the one-time network
 * import in that order, since the later steps build on APPLICATION_HOME.
 */
#include "main/startup.h"

#include <filesystem>

#include "autostart/start_on_login.h"
#include "main/app_paths_init.h"
#include "main/netinfo_import.h"
#include "util/app_paths.h"
#include "util/files.h"

namespace korvane {

void run_startup(const char* argv0) {
  init_application_paths(argv0);
  refresh_mac_start_on_login();
  std::error_code ec;
  std::filesystem::create_directories(APPLICATION_HOME, ec);
  NETWORK_CACHE_PATH = APPLICATION_HOME + "/saved_networks.json";
  // The import requires a process that still has one thread.
  if (!is_regular_file(NETWORK_CACHE_PATH)) import_network_info(APPLICATION_HOME, NETWORK_CACHE_PATH);
}

}  // namespace korvane
