// Shared definitions of the widget layer's GTK implementation.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "ui.h"

// The cast macros of the public header would clash with the constructors.
#undef uiControl
#undef uiWindow
#undef uiBox
#undef uiLabel
#undef uiEntry
#undef uiMultilineEntry
#undef uiCombobox
#undef uiButton
#undef uiListView
#undef uiImageView
#undef uiMenu
#undef uiMenuItem

// Every handle is one of these; the GTK widget owns the object, which is
// deleted when the widget is destroyed.
struct uiControl {
  enum class Kind { Window, Box, Label, Entry, Multiline, Combobox, Button, Image, List };

  uiControl(Kind k, GtkWidget* w);
  virtual ~uiControl();
  uiControl(const uiControl&) = delete;
  uiControl& operator=(const uiControl&) = delete;

  // The widget that carries the control's role and name for assistive
  // technology (the text view inside a scrolled multi-line entry).
  GtkWidget* accessible_widget() const { return inner != nullptr ? inner : widget; }

  Kind kind;
  GtkWidget* widget;            // outermost widget, packed into parents
  GtkWidget* inner = nullptr;   // set when the interesting widget is nested
  uiLabel* named_by = nullptr;  // label placed right before this control
};

template <typename Sender>
struct Handler {
  void (*fn)(Sender*, void*) = nullptr;
  void* data = nullptr;
  gulong signal_id = 0;  // blocked while the program itself changes the widget

  void fire(Sender* s) const {
    if (fn != nullptr) fn(s, data);
  }
};

struct uiWindow : uiControl {
  uiWindow(GtkWidget* w) : uiControl(Kind::Window, w) {}
  GtkWidget* holder = nullptr;  // holds the child, carries the margin
  int (*on_closing)(uiWindow*, void*) = nullptr;
  void* on_closing_data = nullptr;
  gulong escape_signal = 0;  // connected while Escape closes the window
};

struct uiBox : uiControl {
  uiBox(GtkWidget* w, bool vertical) : uiControl(Kind::Box, w), vertical(vertical) {}
  bool vertical;
  bool padded = false;
};

struct uiLabel : uiControl {
  explicit uiLabel(GtkWidget* w) : uiControl(Kind::Label, w) {}
  ~uiLabel() override;
  uiControl* target = nullptr;
};

struct uiEntry : uiControl {
  explicit uiEntry(GtkWidget* w) : uiControl(Kind::Entry, w) {}
  Handler<uiEntry> changed;
  Handler<uiEntry> activated;
};

struct uiMultilineEntry : uiControl {
  explicit uiMultilineEntry(GtkWidget* w) : uiControl(Kind::Multiline, w) {}
  GtkTextBuffer* buffer = nullptr;
  GtkTextMark* end_mark = nullptr;  // stays at the end, for following appended text
  bool following = true;            // the reader is at the end and stays there as text comes
  Handler<uiMultilineEntry> changed;
  Handler<uiMultilineEntry> submit;
};

struct uiCombobox : uiControl {
  explicit uiCombobox(GtkWidget* w) : uiControl(Kind::Combobox, w) {}
  ~uiCombobox() override;
  Handler<uiCombobox> selected;
  GtkListStore* held = nullptr;  // the items, taken off the widget while edits are held
};

struct uiListView : uiControl {
  explicit uiListView(GtkWidget* w) : uiControl(Kind::List, w) {}
  ~uiListView() override;
  GtkListStore* store = nullptr;  // the rows; a reference of our own
  bool held = false;              // the rows are off the tree view while edits are held
  Handler<uiListView> selected;
};

struct uiButton : uiControl {
  explicit uiButton(GtkWidget* w) : uiControl(Kind::Button, w) {}
  Handler<uiButton> clicked;
};

struct uiImageView : uiControl {
  explicit uiImageView(GtkWidget* w) : uiControl(Kind::Image, w) {}
  ~uiImageView() override;
  cairo_surface_t* image = nullptr;  // null while empty
};

namespace korvane_ui {

// Runs f with the handler's signal blocked: programmatic changes stay silent.
template <typename Sender, typename F>
void quietly(GObject* object, const Handler<Sender>& h, F&& f) {
  if (h.signal_id != 0) g_signal_handler_block(object, h.signal_id);
  f();
  if (h.signal_id != 0) g_signal_handler_unblock(object, h.signal_id);
}

// A combo box's items, on the widget or held off it.
inline GtkListStore* items_of(uiCombobox* c) {
  return c->held != nullptr ? c->held : GTK_LIST_STORE(gtk_combo_box_get_model(GTK_COMBO_BOX(c->widget)));
}

// Program-supplied texts may be NULL or invalid UTF-8; GTK wants neither.
std::string valid_text(const char* text);
// A copy the caller releases with uiFreeText.
char* copy_text(const char* text);

// The handle of a widget created by this layer, else nullptr.
uiControl* control_of(GtkWidget* w);

// Runs run(w) from the main loop rather than inside the current signal
// emission, so an assistive tool's "click" is answered before the handler
// opens a modal message box. Skipped when w has been destroyed meanwhile.
void defer(GtkWidget* w, void (*run)(GtkWidget*));

// Links a label to the control that follows it, for assistive technology.
void label_names(uiLabel* label, uiControl* target);
void refresh_label_target(uiLabel* label);

// The menu bar of a window created with one; nullptr when no menu exists.
GtkWidget* build_menubar(uiWindow* w, GtkAccelGroup* accel);

// Runs the window's closing handler, as the title bar's close button does.
void request_close(uiWindow* w);

// Makes every window and dialog carry the application's icon.
void use_application_icon();

// The application quit request: runs the should-quit handler.
void request_quit();
void watch_session_end();
void stop_watching_session_end();

}  // namespace korvane_ui
