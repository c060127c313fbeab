#pragma once
// Turns TrayMenuItem trees into the native layer's records, keeps those records
// alive and at fixed addresses while the native menu points at them, and routes
// picks to the items' callables.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "native_tray.h"
#include "tray/tray_menu_item.h"

namespace korvane {

// Everything one converted entry needs on the native side.
class CTrayMenuContainer {
 public:
  CTrayMenuContainer() = default;
  CTrayMenuContainer(CTrayMenuContainer&& other) noexcept;
  CTrayMenuContainer& operator=(CTrayMenuContainer&& other) noexcept;
  CTrayMenuContainer(const CTrayMenuContainer&) = delete;
  CTrayMenuContainer& operator=(const CTrayMenuContainer&) = delete;
  // Releases the callable first, then the titles, the children and the child array.
  ~CTrayMenuContainer();

  // Members are destroyed in reverse order: keep this order.
  std::unique_ptr<CTrayMenu[]> submenu_storage;
  std::vector<CTrayMenuContainer> children;
  std::unique_ptr<char16_t[]> wide_text_storage;  // always absent here
  std::unique_ptr<char[]> text_storage;
  CTrayMenu menu{};
  std::string fingerprint;  // of the submenu item it was made from, if any

 private:
  void release_callable() noexcept;
};

struct TrayRecords {
  std::vector<CTrayMenuContainer> containers;
  std::unique_ptr<CTrayMenu[]> c_menu;  // copies of the containers' records + terminator
};

class Tray {
 public:
  // Connects to the display ahead of init; false when there is none (init
  // then fails too). The rest of start-up may run on other threads meanwhile.
  static bool open_display();
  // Creates the icon and its first menu; nothing when the native layer fails.
  // `icon` is a theme icon name or an image file name; `title` the state in words.
  static std::unique_ptr<Tray> init(const std::string& icon, std::vector<TrayMenuItem> items,
                                    const std::optional<std::string>& title = std::nullopt);
  // Hands a new menu to the native layer before releasing the old records.
  // An absent icon or title keeps the current one.
  void update(const std::optional<std::string>& icon, std::vector<TrayMenuItem> items,
              const std::optional<std::string>& title = std::nullopt);

  static TrayRecords make_menu(std::vector<TrayMenuItem> items);
  // As above, but a top-level submenu with a fingerprint takes the matching
  // container out of `shown` (the menu shown now) instead of being converted:
  // its records keep their addresses, so the native layer sees them unchanged.
  static TrayRecords make_menu(std::vector<TrayMenuItem> items, std::vector<CTrayMenuContainer>& shown);
  static std::vector<CTrayMenuContainer> tray_create_c_structs(std::vector<TrayMenuItem> items);

  // Puts each patch's submenu in place of the shown top-level submenu with
  // its fingerprint and the same title, and hands the menu to the native
  // layer; the other entries are not looked at again. False, with nothing
  // changed, when one has no such submenu or its submenu is empty: the caller
  // then updates the menu whole.
  bool patch(std::vector<SubmenuPatch> patches);
  // The same on containers and their pinned records (`records[i]` is
  // `menus[i].menu`); replaced containers go to `retired`, to be released
  // once the native layer has the new records.
  static bool patch_menu(std::vector<CTrayMenuContainer>& menus, CTrayMenu* records, std::vector<SubmenuPatch> patches,
                         std::vector<CTrayMenuContainer>& retired);

  // Whether the menu shown now has a top-level submenu with this (non-empty)
  // fingerprint: a menu builder can then leave that submenu's children unmade.
  bool shows_submenu(std::string_view fingerprint);

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();  // calls tray_exit when active

 private:
  Tray() = default;
  void set_menus(std::vector<CTrayMenuContainer> containers);

  std::mutex menus_mutex;
  std::vector<CTrayMenuContainer> menus;
  std::unordered_set<std::string_view> shown_fingerprints;  // views into menus; same lock
  std::mutex c_menu_mutex;
  std::unique_ptr<CTrayMenu[]> c_menu;
  std::mutex icon_mutex;
  std::unique_ptr<char[]> icon;
  bool active = false;
};

// Title as stored in a record: cut at the first NUL.
std::unique_ptr<char[]> tray_c_string(const std::string& text);

}  // namespace korvane

extern "C" void tray_handler_callback(CTrayMenu* record);
