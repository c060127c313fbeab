/*
 * Reduces a reading of the service to a state, an icon name and a title. The overload that takes
 * the networks only counts those waiting for sign-in and passes the numbers on, so the choice of
 * state is made in one place. The message about a missing tray host depends on the two host flags
 * alone.
 */
#include "main/tray_status.h"

#include <algorithm>

#include "util/json.h"

namespace korvane {
namespace {

// A missing status, or one that is not a string, counts as not waiting.
bool waits_for_sign_in(const Json& network) {
  const auto it = network.find("status");
  return it != network.end() && it->is_string() && it->get<std::string>() == "AUTHENTICATION_REQUIRED";
}

// 0 gives "no networks", 1 gives "1 network" and 2 gives "2 networks".
std::string count_text(size_t n, const char* one, const char* many) {
  if (n == 0) return std::string("no ") + many;
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string tray_state_icon(TrayState state) {
  switch (state) {
    case TrayState::online:
      return "korvane-ui-online-symbolic";
    case TrayState::sso:
      return "korvane-ui-sso-symbolic";
    case TrayState::offline:
      break;
  }
  return "korvane-ui-offline-symbolic";
}

TrayStatus tray_status(bool connected, const std::string& offline_hint,
                       const std::vector<std::pair<std::string, Json>>& networks) {
  const size_t waiting = static_cast<size_t>(std::count_if(networks.begin(), networks.end(), [](const auto& n) {
    return n.second.is_object() && waits_for_sign_in(n.second);
  }));
  return tray_status(connected, offline_hint, networks.size(), waiting);
}

TrayStatus tray_status(bool connected, const std::string& offline_hint, size_t networks, size_t waiting) {
  TrayStatus status;
  if (!connected) {
    status.state = TrayState::offline;
    // The hint already names the product ("Korvane service not listening ...").
    status.title = offline_hint.empty() ? "Korvane: offline" : offline_hint;
  } else {
    // One waiting network is enough for sso: 3 networks with 1 waiting read "Korvane: online, 3
    // networks, 1 waiting for sign-in".
    status.state = waiting > 0 ? TrayState::sso : TrayState::online;
    status.title = "Korvane: online, " + count_text(networks, "network", "networks");
    if (waiting > 0) status.title += ", " + std::to_string(waiting) + " waiting for sign-in";
  }
  status.icon = tray_state_icon(status.state);
  return status;
}

std::optional<std::string> no_tray_host_message(const TrayHosts& hosts) {
  if (hosts.status_notifier_watcher || hosts.xembed_tray) return std::nullopt;
  return "Korvane UI: no system tray found \u2014 install or enable a StatusNotifierItem host such as "
         "the AppIndicator extension on GNOME; the icon will appear once one starts.";
}

}  // namespace korvane
