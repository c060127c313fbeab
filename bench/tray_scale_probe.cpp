// A tray whose menu has the application's shape at a chosen size: J joined
// networks (about 24 entries each) and S saved ones (3 entries each). Picking
// "Step" runs the next rebuild of a fixed sequence and prints
// "step <name> model <ms> update <ms>"; "Quit" ends it.
//   tray_scale_probe J S
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace {

using korvane::Tray;
using Item = korvane::TrayMenuItem;
using Clock = std::chrono::steady_clock;

// Builds a tray menu from a small World record, shows it, and times full rebuilds of it. A click
// on "Step" or "Quit" only sets an atomic flag; the loop in main picks it up between calls of
// tray_loop and does the work there. Each step changes the World, menu() turns that into a new
// item tree, and the tray's update receives the tree. The steps run in a fixed order, each
// starting from the state the one before it left.
std::atomic<bool> step{false}, quit{false};

struct World {
  int first_joined = 0;  // joined networks are [first_joined, first_joined + joined)
  int joined = 0;
  int saved = 0;
  // Holds a network's number, not its position in the list, so the setting stays with the same
  // network when first_joined moves; -1 matches none.
  int toggled = -1;  // joined network whose "Allow DNS Configuration" is on
};

std::string net_id(int n) {
  char id[17];
  // Sixteen hex digits and the terminating NUL fill the buffer exactly; n = 1 gives
  // 8056c2e21c000001.
  std::snprintf(id, sizeof id, "%016llx", 0x8056c2e21c000000ull + static_cast<unsigned long long>(n));
  return id;
}

// dns_on sets both the check mark and the last argument of the submenu. Turning it on for network
// 1 changes that argument from "8056c2e21c000001" to "8056c2e21c000001 dns", while the other
// networks keep theirs.
Item joined_network(int n, bool dns_on) {
  const std::string id = net_id(n);
  std::vector<Item> c;
  c.push_back(Item::text("Network ID:\t\t  " + id, [] {}));
  c.push_back(Item::separator());
  c.push_back(Item::check(
      "Allow Managed Addresses", [] {}, true));
  c.push_back(Item::check(
      "Allow Assignment of Global IPs", [] {}, false));
  c.push_back(Item::check(
      "Allow Default Router Override", [] {}, false));
  c.push_back(Item::check(
      "Allow DNS Configuration", [] {}, dns_on));
  c.push_back(Item::separator());
  c.push_back(Item::greyed("Ethernet:\t\t\t  02:00:00:" + std::to_string(10 + n % 80) + ":00:01"));
  c.push_back(Item::greyed("Device:\t\t\t  kv" + std::to_string(n)));
  c.push_back(Item::greyed("Type:\t\t\t  PRIVATE"));
  c.push_back(Item::separator());
  c.push_back(Item::greyed("Status:\t\t\t  OK"));
  c.push_back(Item::separator());
  std::vector<Item> addresses, routes;
  addresses.push_back(Item::text("10.147." + std::to_string(n % 250) + ".7/16", [] {}));
  addresses.push_back(Item::text("fd80:56c2:e21c::" + std::to_string(n) + "/88", [] {}));
  routes.push_back(Item::text("10.147.0.0/16 via kv" + std::to_string(n), [] {}));
  c.push_back(Item::submenu("Managed Addresses ", std::move(addresses)));
  c.push_back(Item::submenu("Managed Routes ", std::move(routes)));
  c.push_back(Item::separator());
  c.push_back(Item::text("Disconnect ", [] {}));
  // As the application does: what the entries depend on, so unchanged ones are kept.
  return Item::submenu(id + "\tnetwork-" + std::to_string(n) + "  ", std::move(c), true, id + (dns_on ? " dns" : ""));
}

Item saved_network(int n) {
  std::vector<Item> c;
  c.push_back(Item::text("Reconnect", [] {}));
  c.push_back(Item::text("Forget", [] {}));
  return Item::submenu(net_id(n) + "\tsaved-" + std::to_string(n) + "  ", std::move(c), false, net_id(n));
}

std::vector<Item> menu(const World& w) {
  std::vector<Item> items;
  items.push_back(Item::text("My Address:  8056c2e21c ", [] {}));
  items.push_back(Item::text("Join New Network...", [] {}));
  items.push_back(Item::separator());
  items.push_back(Item::separator());
  for (int n = w.first_joined; n < w.first_joined + w.joined; ++n) items.push_back(joined_network(n, n == w.toggled));
  items.push_back(Item::separator());
  // The offset keeps saved IDs apart from joined ones, as long as joined numbers stay below
  // 1000000.
  for (int n = 0; n < w.saved; ++n) items.push_back(saved_network(1000000 + n));
  items.push_back(Item::separator());
  items.push_back(Item::check(
      "Start UI at Login ", [] {}, false));
  items.push_back(Item::separator());
  items.push_back(Item::text("Step", [] { step = true; }));
  items.push_back(Item::text("About ", [] {}));
  items.push_back(Item::text("Quit", [] { quit = true; }));
  return items;
}

// Processor time of the whole process, all threads together, so it can differ from the elapsed
// time printed beside it.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, which leaves that section of the menu empty.
  const int joined = argc > 1 ? std::atoi(argv[1]) : 5;
  const int saved = argc > 2 ? std::atoi(argv[2]) : 5;
  World world{1, joined, saved, -1};
  // The starting state, kept so that "grow-back" can restore the joined count after the shrink.
  const World full = world;

  auto start = Clock::now();
  auto tray = Tray::init("traykorvane.png", menu(world));
  if (!tray) return 1;
  std::printf("init %.1f cpu %.1f\n", ms_since(start), cpu_ms());
  std::fflush(stdout);

  // Each step changes the world, then rebuilds the whole model and hands it over.
  struct Step {
    const char* name;
    void (*change)(World&, const World&);
  };
  // With 5 joined networks the numbers go from 1-5 to 0-5, back to 1-5, down to 1 alone, and to
  // 1-5 again. Network 1 keeps its DNS setting on from the second step to the last.
  const Step steps[] = {
      {"unchanged", [](World&, const World&) {}},
      {"toggle-one-setting", [](World& w, const World&) { w.toggled = w.first_joined; }},
      {"join-one-at-top", [](World& w, const World&) { w.first_joined--, w.joined++; }},
      {"leave-it-again", [](World& w, const World&) { w.first_joined++, w.joined--; }},
      {"shrink-to-one-network", [](World& w, const World&) { w.joined = 1; }},
      {"grow-back", [](World& w, const World& f) { w.joined = f.joined; }},
  };
  size_t next = 0;
  while (!quit) {
    // The exchange clears the flag as it reads it, so one click runs one step, and clicks that
    // arrive before the read count as one. After the last step it still clears the flag, but
    // nothing more runs.
    if (step.exchange(false) && next < std::size(steps)) {
      steps[next].change(world, full);
      start = Clock::now();
      const double cpu_start = cpu_ms();
      std::vector<Item> items = menu(world);
      // Taken before the hand-over, so the update time is the total less this; the CPU figure
      // covers both.
      const double model = ms_since(start);
      tray->update(std::nullopt, std::move(items));
      std::printf("step %s model %.1f update %.1f cpu %.1f\n", steps[next].name, model, ms_since(start) - model,
                  cpu_ms() - cpu_start);
      std::fflush(stdout);
      ++next;
    }
    tray_loop(1);
  }
  tray.reset();
  return 0;
}
