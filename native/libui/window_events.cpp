// Window focus and window-wide keys.
#include "internal.h"

namespace {

struct FocusWatch {
  uiWindow* window;
  void (*fn)(uiWindow*, int, void*);
  void* data;
};

void on_active_changed(GObject*, GParamSpec*, gpointer p) {
  const auto* watch = static_cast<FocusWatch*>(p);
  watch->fn(watch->window, gtk_window_is_active(GTK_WINDOW(watch->window->widget)) ? 1 : 0, watch->data);
}

struct CtrlKey {
  uiWindow* window;
  guint keyval;
  void (*fn)(uiWindow*, void*);
  void* data;
};

// Connected before the window's own handling, so the focused control never
// takes the key for itself.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer p) {
  const auto* key = static_cast<CtrlKey*>(p);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != key->keyval) return FALSE;
  key->fn(key->window, key->data);
  return TRUE;
}

template <typename T>
void free_closure_data(gpointer p, GClosure*) {
  delete static_cast<T*>(p);
}

}  // namespace

extern "C" {

void uiWindowOnFocusChanged(uiWindow* w, void (*f)(uiWindow*, int, void*), void* data) {
  if (w == nullptr || f == nullptr) return;
  g_signal_connect_data(w->widget, "notify::is-active", G_CALLBACK(on_active_changed), new FocusWatch{w, f, data},
                        free_closure_data<FocusWatch>, GConnectFlags(0));
}

int uiWindowFocused(uiWindow* w) { return w != nullptr && gtk_window_is_active(GTK_WINDOW(w->widget)) ? 1 : 0; }

void uiWindowOnCtrlKey(uiWindow* w, char key, void (*f)(uiWindow*, void*), void* data) {
  if (w == nullptr || f == nullptr) return;
  const guint keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(key)));
  g_signal_connect_data(w->widget, "key-press-event", G_CALLBACK(on_key), new CtrlKey{w, keyval, f, data},
                        free_closure_data<CtrlKey>, GConnectFlags(0));
}

void uiWindowPresentWithToken(uiWindow* w, const char* token) {
  if (w == nullptr) return;
  // On X11 the token carries the click's time, which lets the window take
  // the focus; on Wayland it is the compositor's activation token.
  if (token != nullptr && *token != '\0') gtk_window_set_startup_id(GTK_WINDOW(w->widget), token);
  gtk_window_present(GTK_WINDOW(w->widget));
}

void uiControlFocus(uiControl* c) {
  if (c != nullptr) gtk_widget_grab_focus(c->accessible_widget());
}

}  // extern "C"
