#pragma once
// The menu model the application builds on every change.
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvane {

struct TrayMenuItem {
  using Callback = std::function<void()>;

  struct Text {
    std::string text;
    Callback callback;  // empty: informational entry
    bool checked = false;
    bool disabled = false;
    bool checkable = false;  // a check entry in both states (a setting)
  };
  struct Separator {};
  struct Submenu {
    std::string text;
    std::vector<TrayMenuItem> children;  // an empty submenu is left out
    bool checked = false;
    // Non-empty: the children follow from the title and this text alone, so a
    // tray showing a submenu with the same title, check mark and fingerprint
    // keeps that one (its entries and callables) and drops these children.
    std::string fingerprint;
    // With no children given: makes them when they are needed. A tray that
    // keeps a shown submenu for this one never calls it, so a rebuild costs
    // nothing for what did not change.
    std::function<std::vector<TrayMenuItem>()> make_children;
  };

  std::variant<Text, Separator, Submenu> value;

  static TrayMenuItem text(std::string text, Callback callback = {}, bool checked = false, bool disabled = false) {
    return {Text{std::move(text), std::move(callback), checked, disabled}};
  }
  // An on/off entry: shown as a check entry whether on or not.
  static TrayMenuItem check(std::string text, Callback callback, bool checked) {
    return {Text{std::move(text), std::move(callback), checked, false, true}};
  }
  static TrayMenuItem greyed(std::string text) { return {Text{std::move(text), {}, false, true}}; }
  static TrayMenuItem separator() { return {Separator{}}; }
  static TrayMenuItem submenu(std::string text, std::vector<TrayMenuItem> children, bool checked = false,
                              std::string fingerprint = {}) {
    return {Submenu{std::move(text), std::move(children), checked, std::move(fingerprint), {}}};
  }
  // A submenu whose children are made only if the tray has no kept one for it.
  static TrayMenuItem lazy_submenu(std::string text, std::function<std::vector<TrayMenuItem>()> make_children,
                                   bool checked, std::string fingerprint) {
    return {Submenu{std::move(text), {}, checked, std::move(fingerprint), std::move(make_children)}};
  }
};

// A top-level submenu to put in place of the shown one with `fingerprint`.
struct SubmenuPatch {
  std::string fingerprint;
  TrayMenuItem submenu;
};

}  // namespace korvane
