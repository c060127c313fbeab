// The end of the desktop session as a quit request: the process registers
// with the session manager on the session bus and treats its EndSession and
// Stop signals like SIGTERM.
#include <cstdlib>
#include <string>

#include "internal.h"

namespace {

// Works as a chain of asynchronous D-Bus steps run by the main loop: watch_session_end asks for
// the bus, on_bus registers the client, and on_registered subscribes to the signals of the client
// object it was given. on_client_signal then answers the manager and passes an ending session on
// to request_quit. All steps share one Session, whose fields fill in as the chain advances, so
// stop_watching_session_end can tell how far it got and undo that much.
constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientIface = "org.gnome.SessionManager.ClientPrivate";

struct Session {
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  std::string client_path;
  // Non-zero once registration has succeeded, which also means client_path is set.
  guint subscription = 0;
};

Session* session = nullptr;

void respond(Session* s) {
  g_dbus_connection_call(s->bus, kManager, s->client_path.c_str(), kClientIface, "EndSessionResponse",
                         g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         nullptr, nullptr);
  // The call above is only queued; flushing sends it before a quit that may follow at once.
  g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
}

void on_client_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                      gpointer user) {
  auto* s = static_cast<Session*>(user);
  const std::string signal = name;
  // A query is answered with consent but does not quit, since the logout can still be called off.
  if (signal == "QueryEndSession") {
    respond(s);
  } else if (signal == "EndSession") {
    respond(s);
    korvane_ui::request_quit();
  } else if (signal == "Stop") {
    korvane_ui::request_quit();
  }
}

void on_registered(GObject* source, GAsyncResult* res, gpointer user) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
  // This test comes before user is touched, so a cancelled call leaves the Session alone.
  if (reply == nullptr) return;  // no session manager, or cancelled
  auto* s = static_cast<Session*>(user);
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // "&o" borrows the string from the reply, so it is copied before the reply is released.
  s->client_path = path;
  g_variant_unref(reply);
  s->subscription = g_dbus_connection_signal_subscribe(s->bus, kManager, kClientIface, nullptr, s->client_path.c_str(),
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_client_signal, s, nullptr);
}

void on_bus(GObject*, GAsyncResult* res, gpointer user) {
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  if (bus == nullptr) return;
  auto* s = static_cast<Session*>(user);
  // This reference is owned by the Session and released in stop_watching_session_end.
  s->bus = bus;
  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
  const char* app = g_get_prgname();
  g_dbus_connection_call(bus, kManager, kManagerPath, kManager, "RegisterClient",
                         g_variant_new("(ss)", app != nullptr ? app : "", startup != nullptr ? startup : ""),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, s->cancel, on_registered, s);
}

bool session_bus_configured() {
  // Never let GLib autolaunch a bus just for this.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
  // Without the variable, a bus socket in the user's runtime directory counts, for example
  // /run/user/1000/bus.
  gchar* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  const bool exists = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return exists;
}

}  // namespace

namespace korvane_ui {

void watch_session_end() {
  // A repeated call while already watching does nothing, so the process is not registered twice.
  if (session != nullptr || !session_bus_configured()) return;
  session = new Session;
  session->cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, session->cancel, on_bus, session);
}

void stop_watching_session_end() {
  if (session == nullptr) return;
  // Cancelling comes first, so a bus or registration call still under way finishes with null and
  // its callback returns early.
  g_cancellable_cancel(session->cancel);
  if (session->bus != nullptr) {
    // Without a subscription no client path is known, so there is nothing to unregister.
    if (session->subscription != 0) {
      g_dbus_connection_signal_unsubscribe(session->bus, session->subscription);
      g_dbus_connection_call(session->bus, kManager, kManagerPath, kManager, "UnregisterClient",
                             g_variant_new("(o)", session->client_path.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(session->bus, nullptr, nullptr);
    }
    g_object_unref(session->bus);
  }
  g_object_unref(session->cancel);
  // Callbacks still queued for the cancelled calls hold the pointer; the
  // object is small and this runs once per process, so it stays allocated.
  session = nullptr;
}

}  // namespace korvane_ui
