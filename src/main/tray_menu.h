#pragma once
// The tray menu's content, built from the client's cache and the tray's state.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/tray_context.h"
#include "main/tray_status.h"
#include "tray/tray_menu_item.h"

namespace korvane {

std::vector<TrayMenuItem> build_tray_menu(const TrayContext& ctx);

// The menu and the icon's state, from one reading of the client.
struct TrayView {
  std::vector<TrayMenuItem> menu;
  TrayStatus status;
};
// Whether the tray shows a submenu with this fingerprint (Tray::shows_submenu).
using ShownSubmenu = std::function<bool(std::string_view fingerprint)>;

// What the top level of the menu shows of one joined network, and its
// submenu's fingerprint.
struct NetworkSummary {
  std::string id, title;
  bool ok = false, needs_sign_on = false;
  std::string sign_on_url;  // while it needs a sign-on
  std::string fingerprint;
};

// What a whole build read. A later change confined to some networks' own
// objects, that leaves what the top level shows of them as it was, then needs
// only those networks' submenus made again (patch_tray_view).
struct TrayMemo {
  bool valid = false;
  std::string address, version;
  bool start_on_login = false;
  std::vector<SavedNetwork> saved;
  std::vector<uint64_t> hashes;          // of the network list's elements
  std::vector<NetworkSummary> networks;  // by place in the list; no ID: not shown
};

// With `shown`, a network submenu the tray already shows is left for the tray
// to keep: its entries are made only if the tray turns out not to have it.
// With `memo`, what was read is kept there for patch_tray_view.
TrayView build_tray_view(const TrayContext& ctx, ShownSubmenu shown = {}, TrayMemo* memo = nullptr);

// The submenus of the networks whose objects changed since `memo`, each with
// the fingerprint of the one it replaces, when nothing else of the menu can
// have changed (the memo then follows them). Nothing when the menu must be
// built whole; no submenus when nothing changed.
std::optional<std::vector<SubmenuPatch>> patch_tray_view(const TrayContext& ctx, TrayMemo& memo);

// "authenticationExpiryTime" (ms since the epoch) in local time, or nothing when
// it is not an integer above 0 or falls outside four-digit years.
std::optional<std::string> format_auth_expiry(const Json& value);

struct ManagedRoute {
  std::string target, gateway;
  bool operator==(const ManagedRoute&) const = default;
};

// The network's routes with a string "target"; the gateway is "via" when that is
// a non-empty string, else the network's "portDeviceName". Sorted by gateway.
std::vector<ManagedRoute> managed_routes(const Json& network);

// Stable: device gateways (neither "." nor ":") before addresses, then bytewise.
void sort_routes(std::vector<ManagedRoute>& routes);

}  // namespace korvane
