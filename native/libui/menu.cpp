// Menus. They are recorded when created and built into the menu bar of each
// window made afterwards, so one item may have a widget in several windows.
#include <algorithm>
#include <memory>
#include <vector>

#include "internal.h"

// Menu handles hold plain data until a window asks for its bar; build_menubar then walks the
// recorded menus and makes fresh GTK widgets, tying each non-separator one to its item and window
// through a Placed. Activation goes from on_activate through a deferred run_item to the item's
// handler, or to an editing command on the window's focused control. The enabled flag and widget
// list are shared between windows: set_enabled updates bars that exist, and build_item applies the
// flag to later ones.
struct uiMenuItem {
  enum class Kind { Ordinary, Cut, Copy, Paste, SelectAll, Separator };

  Kind kind = Kind::Ordinary;
  std::string name;
  bool enabled = true;
  void (*on_clicked)(uiMenuItem*, uiWindow*, void*) = nullptr;
  void* data = nullptr;
  // Borrowed pointers: build_item adds each widget and on_item_destroy takes it out, so
  // set_enabled does not reach a destroyed one.
  std::vector<GtkWidget*> widgets;
};

struct uiMenu {
  std::string name;
  std::vector<std::unique_ptr<uiMenuItem>> items;
};

namespace {

// Owns the menus until the process exits. They are held by unique_ptr, so the raw handles given to
// callers stay valid when the vector grows.
std::vector<std::unique_ptr<uiMenu>>& menus() {
  static std::vector<std::unique_ptr<uiMenu>> all;
  return all;
}

struct EditItem {
  const char* name;
  uiMenuItem::Kind kind;
  const char* title;
  guint key;
};

constexpr EditItem kEditItems[] = {
    {"@macCut", uiMenuItem::Kind::Cut, "Cut", GDK_KEY_x},
    {"@macCopy", uiMenuItem::Kind::Copy, "Copy", GDK_KEY_c},
    {"@macPaste", uiMenuItem::Kind::Paste, "Paste", GDK_KEY_v},
    {"@macSelectAll", uiMenuItem::Kind::SelectAll, "Select All", GDK_KEY_a},
};

const EditItem* edit_item(uiMenuItem::Kind k) {
  for (const EditItem& e : kEditItems) {
    if (e.kind == k) return &e;
  }
  return nullptr;
}

// One menu item widget in one window.
struct Placed {
  uiMenuItem* item;
  uiWindow* window;
};

// The GTK_IS_ checks are false for null, so nothing happens when no control has the focus. A
// GtkTextView does not implement GtkEditable, so it is driven through its key-binding signals
// instead.
void run_edit_command(GtkWindow* window, uiMenuItem::Kind k) {
  GtkWidget* focus = gtk_window_get_focus(window);
  if (GTK_IS_EDITABLE(focus)) {
    GtkEditable* ed = GTK_EDITABLE(focus);
    switch (k) {
      case uiMenuItem::Kind::Cut:
        gtk_editable_cut_clipboard(ed);
        break;
      case uiMenuItem::Kind::Copy:
        gtk_editable_copy_clipboard(ed);
        break;
      case uiMenuItem::Kind::Paste:
        gtk_editable_paste_clipboard(ed);
        break;
      case uiMenuItem::Kind::SelectAll:
        // An end position of -1 means up to the end of the text.
        gtk_editable_select_region(ed, 0, -1);
        break;
      default:
        break;
    }
  } else if (GTK_IS_TEXT_VIEW(focus)) {
    switch (k) {
      case uiMenuItem::Kind::Cut:
        g_signal_emit_by_name(focus, "cut-clipboard");
        break;
      case uiMenuItem::Kind::Copy:
        g_signal_emit_by_name(focus, "copy-clipboard");
        break;
      case uiMenuItem::Kind::Paste:
        g_signal_emit_by_name(focus, "paste-clipboard");
        break;
      case uiMenuItem::Kind::SelectAll:
        g_signal_emit_by_name(focus, "select-all", TRUE);
        break;
      default:
        break;
    }
  }
}

constexpr const char* kPlacedKey = "korvane-ui-placed";

void run_item(GtkWidget* w) {
  auto* placed = static_cast<Placed*>(g_object_get_data(G_OBJECT(w), kPlacedKey));
  // The run is deferred, so the widget may be destroyed in between; on_item_destroy has then
  // cleared this key, and the freed Placed is not touched.
  if (placed == nullptr) return;
  uiMenuItem* item = placed->item;
  if (item->kind == uiMenuItem::Kind::Ordinary) {
    if (item->on_clicked != nullptr) item->on_clicked(item, placed->window, item->data);
  } else {
    run_edit_command(GTK_WINDOW(placed->window->widget), item->kind);
  }
}

void on_activate(GtkMenuItem* mi, gpointer) { korvane_ui::defer(GTK_WIDGET(mi), run_item); }

void on_item_destroy(GtkWidget* w, gpointer p) {
  auto* placed = static_cast<Placed*>(p);
  g_object_set_data(G_OBJECT(w), kPlacedKey, nullptr);
  auto& ws = placed->item->widgets;
  ws.erase(std::remove(ws.begin(), ws.end(), w), ws.end());
  delete placed;
}

GtkWidget* build_item(uiMenuItem* item, uiWindow* w, GtkAccelGroup* accel) {
  if (item->kind == uiMenuItem::Kind::Separator) return gtk_separator_menu_item_new();
  const EditItem* e = edit_item(item->kind);
  GtkWidget* mi = gtk_menu_item_new_with_label(e != nullptr ? e->title : item->name.c_str());
  // The accelerator emits "activate", so the shortcut takes the same path as a click. An item
  // named "@macCopy", for example, is labelled "Copy" and answers to Ctrl+C.
  if (e != nullptr) gtk_widget_add_accelerator(mi, "activate", accel, e->key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_widget_set_sensitive(mi, item->enabled);
  auto* placed = new Placed{item, w};
  g_object_set_data(G_OBJECT(mi), kPlacedKey, placed);
  g_signal_connect(mi, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(mi, "destroy", G_CALLBACK(on_item_destroy), placed);
  item->widgets.push_back(mi);
  return mi;
}

void set_enabled(uiMenuItem* i, bool on) {
  i->enabled = on;
  for (GtkWidget* w : i->widgets) gtk_widget_set_sensitive(w, on);
}

}  // namespace

namespace korvane_ui {

// Returns null when no menu has been recorded yet. Otherwise the new bar has a floating reference
// for its container to take, and showing it is left to the caller.
GtkWidget* build_menubar(uiWindow* w, GtkAccelGroup* accel) {
  if (menus().empty()) return nullptr;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& m : menus()) {
    GtkWidget* top = gtk_menu_item_new_with_label(m->name.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accel);
    for (const auto& item : m->items) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_item(item.get(), w, accel));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

}  // namespace korvane_ui

extern "C" {

uiMenu* uiNewMenu(const char* name) {
  auto m = std::make_unique<uiMenu>();
  m->name = korvane_ui::valid_text(name);
  menus().push_back(std::move(m));
  return menus().back().get();
}

uiMenuItem* uiMenuAppendItem(uiMenu* m, const char* name) {
  auto item = std::make_unique<uiMenuItem>();
  item->name = korvane_ui::valid_text(name);
  // The match is exact: "@macCut" gives Kind::Cut, while an unmatched name keeps Kind::Ordinary
  // and is shown as it stands.
  for (const EditItem& e : kEditItems) {
    if (item->name == e.name) item->kind = e.kind;
  }
  m->items.push_back(std::move(item));
  return m->items.back().get();
}

void uiMenuAppendSeparator(uiMenu* m) {
  auto item = std::make_unique<uiMenuItem>();
  item->kind = uiMenuItem::Kind::Separator;
  m->items.push_back(std::move(item));
}

void uiMenuItemEnable(uiMenuItem* i) { set_enabled(i, true); }

void uiMenuItemDisable(uiMenuItem* i) { set_enabled(i, false); }

// Replaces any earlier handler. run_item reads it at activation, so it may also be set after
// windows have been built.
void uiMenuItemOnClicked(uiMenuItem* i, void (*f)(uiMenuItem*, uiWindow*, void*), void* data) {
  i->on_clicked = f;
  i->data = data;
}

}  // extern "C"
