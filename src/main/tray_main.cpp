#include "main/tray_main.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {
void tray_main() {
  std::puts("the tray is not available in this build");
  std::exit(2);
}
}  // namespace korvane
