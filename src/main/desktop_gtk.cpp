// The desktop services on GTK, libnotify and GIO.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "main/desktop.h"

#ifndef KORVANE_BUNDLE_ID
#define KORVANE_BUNDLE_ID "org.korvane.KorvaneUI"
#endif

namespace korvane {
namespace {

const char kNotificationTitle[] = "Korvane";

bool notifications_ready() {
  // notify_init only records the name; a missing server shows up at send time.
  return notify_is_initted() || notify_init(KORVANE_BUNDLE_ID);
}

bool server_supports_actions() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "actions") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

void open_action(NotifyNotification*, char*, gpointer url) { open_url(static_cast<const char*>(url)); }

void on_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

// A notification with an action stays referenced until it is closed, so the
// action can still fire; a plain one is released at once.
void send(NotifyNotification* n, bool has_action) {
  if (has_action && notify_notification_show(n, nullptr)) {
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
    return;
  }
  if (!has_action) notify_notification_show(n, nullptr);
  g_object_unref(n);
}

}  // namespace

void copy_to_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return;
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
}

void notify(const std::string& message) {
  if (!notifications_ready()) return;
  send(notify_notification_new(kNotificationTitle, message.c_str(), nullptr), false);
}

void notify_with_link(const std::string& message, const std::string& action_label, const std::string& url) {
  if (!notifications_ready()) return;
  NotifyNotification* n = notify_notification_new(kNotificationTitle, message.c_str(), nullptr);
  const bool has_action = is_web_url(url) && server_supports_actions();
  if (has_action) {
    notify_notification_add_action(n, "open-login-url", action_label.c_str(), open_action, g_strdup(url.c_str()),
                                   g_free);
  }
  send(n, has_action);
}

bool open_url(const std::string& url) {
  if (!is_web_url(url)) return false;
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != FALSE;
}

void wake_main_loop() { g_main_context_wakeup(nullptr); }

void flush_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace korvane
