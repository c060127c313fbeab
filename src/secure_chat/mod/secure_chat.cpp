#include "secure_chat/mod/secure_chat.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {
void secure_chat_main() {
  std::puts("secure_chat is not available in this build");
  std::exit(2);
}
}  // namespace korvane
