// Sets the application paths as start-up does and switches start at login on,
// so a test can read which program the login entry names. Exit 0 when on.
#include "autostart/start_on_login.h"
#include "main/app_paths_init.h"
#include "util/app_paths.h"

int main(int argc, char** argv) {
  korvane::init_application_paths(argc > 0 ? argv[0] : nullptr);
  korvane::toggle_start_on_login();
  return korvane::START_ON_LOGIN ? 0 : 1;
}
