#pragma once
// What the tray icon shows besides its menu: one icon per state and the state
// in words, decided from the same reading of the service as the menu.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace korvane {

enum class TrayState { online, offline, sso };

struct TrayStatus {
  TrayState state = TrayState::offline;
  std::string icon;   // a name in the icon theme
  std::string title;  // the state in words, for the panel's tooltip
  bool operator==(const TrayStatus&) const = default;
};

// Offline while the service is not connected; "sso" while a joined network
// waits for sign-in ("AUTHENTICATION_REQUIRED"); online otherwise.
TrayStatus tray_status(bool connected, const std::string& offline_hint,
                       const std::vector<std::pair<std::string, Json>>& networks);
// The same from counts: joined networks, and those of them waiting for sign-in.
TrayStatus tray_status(bool connected, const std::string& offline_hint, size_t networks, size_t waiting);

// The theme name of the icon for a state: the symbolic variant, which panels
// recolour for light and dark backgrounds.
std::string tray_state_icon(TrayState state);

// Which of the two kinds of tray host the session has.
struct TrayHosts {
  bool status_notifier_watcher = false;  // org.kde.StatusNotifierWatcher has an owner
  bool xembed_tray = false;              // _NET_SYSTEM_TRAY_S<screen> has an owner
};

// The sentence for standard error and the notification when neither host
// exists; nothing otherwise.
std::optional<std::string> no_tray_host_message(const TrayHosts& hosts);

}  // namespace korvane
