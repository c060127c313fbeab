// The chat window's network selector at 500 networks: what a refill costs
// when one network changed (an unread mark) and when none did.
//   core:    the window's items and the edits from the last ones shown;
//   widgets: (with a display) a real selector, each refill until the main
//            loop is idle again, and a pop-up until it is drawn:
//            before: a pop-up menu cleared and refilled whole,
//            after:  a pop-up list given only the edits.
// Run under a private X server for the widget part:
//   bash tests/support/with-desktop.sh build/bench/chat_network_selector [--networks N] [--rounds R]
// Without a display only the core part runs.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "secure_chat/mod/chat_ui.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/window/selector_items.h"
#include "secure_chat/window/window_state.h"

namespace {

using namespace korvane::secure_chat;
using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double timed_ms(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// A window state with `n` joined networks, the 100th selected.
window::WindowState networks_state(int n) {
  window::WindowState s;
  std::vector<std::pair<std::string, std::string>> networks;
  for (int i = 0; i < n; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", 0x3f5a0000u + static_cast<unsigned>(i));
    networks.emplace_back(id, "network-" + std::to_string(i) + " (" + id + ")");
  }
  window::apply_networks(s, std::move(networks));
  window::select_network(s, std::min(n - 1, 100));
  return s;
}

// Every other round one network gains an unread mark and the next loses it.
void toggle_mark(window::WindowState& s, int round, bool one_changes) {
  const std::string net = lower_text(s.networks[s.networks.size() / 2].first);
  if (!one_changes) return;
  if (round % 2 == 0) {
    s.session.network_unread[net] = 1;
  } else {
    s.session.network_unread.erase(net);
  }
}

void core_figures(int n, int rounds) {
  for (const bool one_changes : {false, true}) {
    window::WindowState s = networks_state(n);
    window::ShownSelector shown;
    shown.update(window::network_items(s));
    std::vector<double> before, after;
    size_t edits = 0;
    for (int r = 0; r < rounds; ++r) {
      toggle_mark(s, r, one_changes);
      before.push_back(timed_ms([&] { (void)window::network_combo_content(s); }));
      after.push_back(timed_ms([&] { edits = shown.update(window::network_items(s)).size(); }));
    }
    std::printf(
        "core %-11s before (items, refilled whole): %.3f ms, %d widget calls;"
        " after (items and edits): %.3f ms, %zu widget calls\n",
        one_changes ? "one changed" : "none", median_ms(before), n + 2, median_ms(after), edits);
  }
}

struct Selector {
  uiWindow* window = nullptr;
  uiCombobox* combo = nullptr;
};

Selector new_selector(bool as_list) {
  Selector out;
  out.window = uiNewWindow("Selector", 400, 80, 0);
  out.combo = uiNewCombobox();
  if (as_list) uiComboboxPopUpAsList(out.combo);
  uiWindowSetChild(out.window, uiControl(out.combo));
  uiControlShow(uiControl(out.window));
  settle();
  return out;
}

// The way the selector was filled before: cleared and every item appended.
void refill_whole(uiCombobox* combo, const window::ComboContent& content) {
  uiComboboxClear(combo);
  for (const auto& item : content.items) uiComboboxAppend(combo, item.c_str());
  uiComboboxSetSelected(combo, content.selected);
}

GtkWidget* find_combo(GtkWidget* w) {
  if (GTK_IS_COMBO_BOX(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* i = children; i != nullptr && found == nullptr; i = i->next) found = find_combo(GTK_WIDGET(i->data));
  g_list_free(children);
  return found;
}

// The selector's own widget, the only combo box of the only window shown.
GtkComboBox* combo_widget() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* i = windows; i != nullptr && found == nullptr; i = i->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(i->data))) found = find_combo(GTK_WIDGET(i->data));
  }
  g_list_free(windows);
  return GTK_COMBO_BOX(found);
}

double popup_ms() {
  GtkComboBox* box = combo_widget();
  const double ms = timed_ms([&] {
    gtk_combo_box_popup(box);
    settle();
  });
  gtk_combo_box_popdown(box);
  settle();
  return ms;
}

void widget_figures(int n, int rounds) {
  for (const bool one_changes : {false, true}) {
    std::vector<double> before, after, before_popup, after_popup;
    {
      window::WindowState s = networks_state(n);
      Selector menu = new_selector(false);
      refill_whole(menu.combo, window::network_combo_content(s));
      settle();
      for (int r = 0; r < rounds; ++r) {
        toggle_mark(s, r, one_changes);
        before.push_back(timed_ms([&] {
          refill_whole(menu.combo, window::network_combo_content(s));
          settle();
        }));
        if (r < 3) before_popup.push_back(popup_ms());
      }
      uiControlDestroy(uiControl(menu.window));
    }
    {
      window::WindowState s = networks_state(n);
      Selector list = new_selector(true);
      window::ShownSelector shown;
      auto edits = shown.update(window::network_items(s));
      ui::show_selector(list.combo, {shown.shown(), edits});
      settle();
      for (int r = 0; r < rounds; ++r) {
        toggle_mark(s, r, one_changes);
        after.push_back(timed_ms([&] {
          edits = shown.update(window::network_items(s));
          if (!edits.empty()) ui::show_selector(list.combo, {shown.shown(), edits});
          settle();
        }));
        if (r < 3) after_popup.push_back(popup_ms());
      }
      uiControlDestroy(uiControl(list.window));
    }
    std::printf(
        "widgets %-11s refill before (menu, refilled whole): %.2f ms; after (list, edits): %.3f ms;"
        " pop-up before: %.1f ms, after: %.1f ms\n",
        one_changes ? "one changed" : "none", median_ms(before), median_ms(after), median_ms(before_popup),
        median_ms(after_popup));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int networks = 500;
  int rounds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--networks") == 0) networks = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("%d networks, %d rounds, medians\n", networks, rounds);
  core_figures(networks, rounds);
  uiInitOptions options{};
  options.Size = sizeof options;
  if (const char* err = uiInit(&options)) {
    std::printf("widgets: skipped (%s)\n", err);
    uiFreeInitError(err);
    return 0;
  }
  widget_figures(networks, rounds);
  uiUninit();
  return 0;
}
