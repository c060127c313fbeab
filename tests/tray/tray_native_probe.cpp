// A tray with a fixed menu for checking the native layer over D-Bus: picks are
// printed as "picked:<name>"; "Rebuild" swaps in the next generation of the menu,
// in which some entries change and the rest stay as they were.
#include <atomic>
#include <cstdio>
#include <string>

#include "tray/tray.h"

namespace {

using korvane::Tray;
using Item = korvane::TrayMenuItem;

std::atomic<bool> rebuild{false}, quit{false};

Item::Callback say(std::string name) {
  return [name] {
    std::printf("picked:%s\n", name.c_str());
    std::fflush(stdout);
  };
}

std::vector<Item> menu(int generation) {
  const std::string g = std::to_string(generation);
  std::vector<Item> items;
  items.push_back(Item::text("Enabled " + g, say("enabled" + g)));
  items.push_back(Item::text("Greyed " + g, say("greyed" + g), false, true));
  items.push_back(Item::text("Checked " + g, say("checked" + g), true));
  items.push_back(Item::check("Option", say("option" + g), generation % 2 == 0));
  items.push_back(Item::separator());
  items.push_back(Item::separator());
  items.push_back(Item::submenu("Empty", {}));
  std::vector<Item> deep;
  deep.push_back(Item::text("Deep " + g, say("deep" + g)));
  std::vector<Item> sub;
  sub.push_back(Item::text(std::string("Cut\0hidden", 10), say("cut")));
  sub.push_back(Item::submenu("Nested " + g, std::move(deep)));
  items.push_back(Item::submenu("Sub_menu", std::move(sub), true));
  if (generation == 1) {  // a checked submenu holding a submenu, gone from the next generation
    std::vector<Item> inner, outer;
    inner.push_back(Item::text("Innermost"));
    outer.push_back(Item::submenu("Inner", std::move(inner)));
    items.push_back(Item::submenu("Gone", std::move(outer), true));
  }
  items.push_back(Item::text("-"));
  items.push_back(Item::text("Rebuild", [] { rebuild = true; }));
  items.push_back(Item::text("Quit", [] { quit = true; }));
  return items;
}

}  // namespace

int main() {
  auto tray = Tray::init("traykorvane.png", menu(1));
  if (!tray) {
    std::puts("tray_init() failed, unable to create system tray!");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  int generation = 1;
  while (!quit) {
    if (rebuild.exchange(false)) tray->update(std::nullopt, menu(++generation));
    tray_loop(1);
  }
  tray.reset();  // flushes the bus: the Quit click still gets its answer
  return 0;
}
