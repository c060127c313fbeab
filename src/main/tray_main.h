#pragma once
#include <string>
#include <vector>

#include "main/tray_context.h"

namespace korvane {
// The status-bar application; returns when the user quits.
void tray_main();

// Always "traykorvane.png".
std::string tray_icon_name();

// The single sign-on notices still to show: networks needing a login that were
// not notified yet (they are marked as notified now).
struct SsoNotice {
  std::string id, url, message;
};
std::vector<SsoNotice> take_sso_notices(const TrayContext& ctx);
}  // namespace korvane
