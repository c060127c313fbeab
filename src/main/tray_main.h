#pragma once
#include <string>
#include <vector>

#include "main/tray_context.h"
#include "main/tray_notices.h"

namespace korvane {
// The status-bar application; returns when the user quits.
void tray_main();

// Always "traykorvane.png".
std::string tray_icon_name();

}  // namespace korvane
