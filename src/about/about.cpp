#include "about/about.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {
void about_main(const std::string&) {
  std::puts("about is not available in this build");
  std::exit(2);
}
}  // namespace korvane
