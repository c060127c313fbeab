#include "about/about.h"
#include "join/join.h"
#include "main/tray_main.h"
#include "secure_chat/mod/secure_chat.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  korvane::tray_main();
  return 0;
}
