#include "join/join.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {
void join_main() {
  std::puts("join_prompt is not available in this build");
  std::exit(2);
}
}  // namespace korvane
