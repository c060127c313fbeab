// Control state shared by every handle, windows and boxes.
#include "internal.h"

namespace {

// Spacing of the desktop's guidelines: 12 px around window content and
// between controls in a row, 6 px between rows.
constexpr int kMargin = 12;
constexpr int kRowSpacing = 6;
constexpr int kColumnSpacing = 12;

// The only place handles are deleted. The virtual destructor runs the cleanup of the actual
// control type, and the pointer is invalid as soon as its widget has been destroyed.
void on_destroy(GtkWidget*, gpointer p) { delete static_cast<uiControl*>(p); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  korvane_ui::request_close(static_cast<uiWindow*>(p));
  // TRUE stops GTK from destroying the window by itself; request_close has already done so if the
  // closing handler agreed.
  return TRUE;
}

// Connected after the window's own handling, so the focused control (an open
// selector, an input method) sees Escape first.
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer p) {
  // The mask leaves out Caps Lock and Num Lock, so Escape still works with them on, while
  // Shift+Escape or Ctrl+Escape is passed over.
  const GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (event->keyval != GDK_KEY_Escape || mods != 0) return FALSE;
  korvane_ui::request_close(static_cast<uiWindow*>(p));
  return TRUE;
}

struct Deferred {
  GtkWidget* widget;
  void (*run)(GtkWidget*);
};

gboolean run_deferred(gpointer p) {
  auto* d = static_cast<Deferred*>(p);
  if (!gtk_widget_in_destruction(d->widget)) d->run(d->widget);
  return G_SOURCE_REMOVE;
}

// Drops the reference taken in defer, which keeps the widget's memory valid until the idle call
// has run, even if the widget is destroyed first.
void free_deferred(gpointer p) {
  auto* d = static_cast<Deferred*>(p);
  g_object_unref(d->widget);
  delete d;
}

// The control kinds that take their accessible name from a label just before them. Buttons are
// left out because they show their own text.
bool names_follower(uiControl::Kind k) {
  return k == uiControl::Kind::Entry || k == uiControl::Kind::Multiline || k == uiControl::Kind::Combobox ||
         k == uiControl::Kind::List;
}

}  // namespace

uiControl::uiControl(Kind k, GtkWidget* w) : kind(k), widget(w) {
  // This entry is how control_of gets from a GTK widget back to its handle.
  g_object_set_data(G_OBJECT(w), "korvane-ui-control", this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  // Windows stay hidden until uiControlShow, so they can be filled first; other controls are
  // visible from the start.
  if (k != Kind::Window) gtk_widget_show(w);
}

uiControl::~uiControl() {
  // Clearing the entry makes control_of return nullptr from here on, even if someone still holds a
  // reference to the widget.
  g_object_set_data(G_OBJECT(widget), "korvane-ui-control", nullptr);
  // The label may outlive this control, and refresh_label_target would then follow a dead pointer.
  // The label's destructor clears the opposite direction.
  if (named_by != nullptr) named_by->target = nullptr;
}

uiLabel::~uiLabel() {
  if (target != nullptr) target->named_by = nullptr;
}

namespace korvane_ui {

// A non-zero answer destroys the widget and thereby deletes w, so callers must not use w
// afterwards.
void request_close(uiWindow* w) {
  // A window without a closing handler stays open.
  if (w->on_closing != nullptr && w->on_closing(w, w->on_closing_data) != 0) gtk_widget_destroy(w->widget);
}

void defer(GtkWidget* w, void (*run)(GtkWidget*)) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_deferred, new Deferred{GTK_WIDGET(g_object_ref(w)), run}, free_deferred);
}

uiControl* control_of(GtkWidget* w) {
  return static_cast<uiControl*>(g_object_get_data(G_OBJECT(w), "korvane-ui-control"));
}

// The pointers are set in both directions so that whichever side is destroyed first can unlink the
// other. The relation is likewise recorded on both accessibles.
void label_names(uiLabel* label, uiControl* target) {
  label->target = target;
  target->named_by = label;
  GtkWidget* tw = target->accessible_widget();
  gtk_label_set_mnemonic_widget(GTK_LABEL(label->widget), tw);
  AtkObject* la = gtk_widget_get_accessible(label->widget);
  AtkObject* ta = gtk_widget_get_accessible(tw);
  atk_object_add_relationship(la, ATK_RELATION_LABEL_FOR, ta);
  atk_object_add_relationship(ta, ATK_RELATION_LABELLED_BY, la);
  // The name is a copy of the label's present text, so this must run again whenever that text
  // changes.
  refresh_label_target(label);
}

void refresh_label_target(uiLabel* label) {
  // No target means the label was never linked or its control has been destroyed.
  if (label->target == nullptr) return;
  AtkObject* ta = gtk_widget_get_accessible(label->target->accessible_widget());
  atk_object_set_name(ta, gtk_label_get_text(GTK_LABEL(label->widget)));
}

}  // namespace korvane_ui

extern "C" {

void uiControlDestroy(uiControl* c) {
  // The "destroy" signal deletes c as well, so the caller's pointer ends here.
  if (c != nullptr) gtk_widget_destroy(c->widget);
}

void uiControlShow(uiControl* c) {
  if (c == nullptr) return;
  if (c->kind == uiControl::Kind::Window) {
    // Presenting also brings forward a window that is already visible.
    gtk_window_present(GTK_WINDOW(c->widget));
  } else {
    gtk_widget_show(c->widget);
  }
}

void uiControlHide(uiControl* c) {
  if (c != nullptr) gtk_widget_hide(c->widget);
}

// Reports the control's own flag: a control inside a hidden parent still counts as visible.
// uiControlEnabled treats sensitivity the same way.
int uiControlVisible(uiControl* c) { return c != nullptr && gtk_widget_get_visible(c->widget) ? 1 : 0; }

void uiControlEnable(uiControl* c) {
  if (c != nullptr) gtk_widget_set_sensitive(c->widget, TRUE);
}

void uiControlDisable(uiControl* c) {
  if (c != nullptr) gtk_widget_set_sensitive(c->widget, FALSE);
}

int uiControlEnabled(uiControl* c) { return c != nullptr && gtk_widget_get_sensitive(c->widget) ? 1 : 0; }

uiWindow* uiNewWindow(const char* title, int width, int height, int hasMenubar) {
  GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* w = new uiWindow(gw);
  gtk_window_set_title(GTK_WINDOW(gw), korvane_ui::valid_text(title).c_str());
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(gw), column);
  int menubar_height = 0;
  if (hasMenubar) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(gw), accel);
    // The window keeps its own reference to the group, so accel remains valid for build_menubar.
    g_object_unref(accel);
    if (GtkWidget* bar = korvane_ui::build_menubar(w, accel)) {
      gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
      gtk_widget_show_all(bar);
      // Measured after the bar is shown, since a hidden widget asks for no space. With a 25 px
      // bar, a requested content height of 400 gives a window height of 425.
      gtk_widget_get_preferred_height(bar, nullptr, &menubar_height);
    }
  }
  // A box of its own for the content lets the child and margin change without touching the menu
  // bar.
  w->holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), w->holder, TRUE, TRUE, 0);
  gtk_widget_show(w->holder);
  gtk_widget_show(column);
  // The size asked for is that of the content, below the menu bar.
  gtk_window_set_default_size(GTK_WINDOW(gw), width, height + menubar_height);
  g_signal_connect(gw, "delete-event", G_CALLBACK(on_delete), w);
  return w;
}

char* uiWindowTitle(uiWindow* w) { return korvane_ui::copy_text(gtk_window_get_title(GTK_WINDOW(w->widget))); }

void uiWindowSetTitle(uiWindow* w, const char* title) {
  gtk_window_set_title(GTK_WINDOW(w->widget), korvane_ui::valid_text(title).c_str());
}

void uiWindowSetChild(uiWindow* w, uiControl* child) {
  // The previous child is looked up, not remembered: it may have been
  // destroyed. A replaced child stays alive (detached) for the caller.
  GList* old = gtk_container_get_children(GTK_CONTAINER(w->holder));
  for (GList* i = old; i != nullptr; i = i->next) {
    // Without this reference, removal could drop the last one and destroy the child along with its
    // handle.
    g_object_ref(i->data);
    gtk_container_remove(GTK_CONTAINER(w->holder), GTK_WIDGET(i->data));
  }
  g_list_free(old);
  if (child != nullptr) gtk_box_pack_start(GTK_BOX(w->holder), child->widget, TRUE, TRUE, 0);
}

// The border width itself is the state; no separate flag has to be kept in step.
int uiWindowMargined(uiWindow* w) { return gtk_container_get_border_width(GTK_CONTAINER(w->holder)) != 0; }

void uiWindowSetMargined(uiWindow* w, int margined) {
  gtk_container_set_border_width(GTK_CONTAINER(w->holder), margined ? kMargin : 0);
}

void uiWindowOnClosing(uiWindow* w, int (*f)(uiWindow*, void*), void* data) {
  // The handler returns non-zero to let the window close and 0 to keep it open.
  w->on_closing = f;
  w->on_closing_data = data;
}

void uiWindowSetCloseOnEscape(uiWindow* w, int on) {
  // Skips repeated requests. Connecting twice would overwrite the first id, and that connection
  // could no longer be removed.
  if ((on != 0) == (w->escape_signal != 0)) return;
  if (on != 0) {
    w->escape_signal = g_signal_connect_after(w->widget, "key-press-event", G_CALLBACK(on_window_key), w);
  } else {
    g_signal_handler_disconnect(w->widget, w->escape_signal);
    w->escape_signal = 0;
  }
}

uiBox* uiNewHorizontalBox(void) { return new uiBox(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), false); }

uiBox* uiNewVerticalBox(void) { return new uiBox(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), true); }

void uiBoxAppend(uiBox* b, uiControl* child, int stretchy) {
  if (child == nullptr) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(b->widget));
  // Looked up before packing, because afterwards the last child would be the new one.
  GList* last = g_list_last(children);
  uiControl* before = last != nullptr ? korvane_ui::control_of(GTK_WIDGET(last->data)) : nullptr;
  g_list_free(children);
  // Stretchy children share the spare room; the others keep their natural size along the box.
  gtk_box_pack_start(GTK_BOX(b->widget), child->widget, stretchy ? TRUE : FALSE, TRUE, 0);
  // A label followed by an entry is linked to it; a label followed by a button, or an entry with
  // another control in between, is not.
  if (before != nullptr && before->kind == uiControl::Kind::Label && names_follower(child->kind)) {
    korvane_ui::label_names(static_cast<uiLabel*>(before), child);
  }
}

int uiBoxPadded(uiBox* b) { return b->padded ? 1 : 0; }

void uiBoxSetPadded(uiBox* b, int padded) {
  b->padded = padded != 0;
  // Spacing runs along the box: 6 px between the rows of a vertical one, 12 px between the
  // controls of a horizontal one.
  const int spacing = b->vertical ? kRowSpacing : kColumnSpacing;
  gtk_box_set_spacing(GTK_BOX(b->widget), b->padded ? spacing : 0);
}

}  // extern "C"
