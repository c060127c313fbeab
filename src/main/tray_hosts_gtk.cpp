// Tray hosts on GTK: the watcher's bus name and the XEmbed tray selection.
#include "main/tray_hosts.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace korvane {
namespace {

const char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr int kBusTimeoutMs = 10000;

// Travels through the GLib callbacks as a raw pointer; each callback takes it back into a
// unique_ptr, so it has one owner at a time.
struct Probe {
  std::function<void(TrayHosts)> done;
  TrayHosts hosts;
};

// The selection name carries the screen number: screen 0 asks for the owner of
// "_NET_SYSTEM_TRAY_S0".
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;  // Wayland has none
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// An error or timeout gives a null reply and leaves the watcher flag false; `done` is called
// either way.
void on_name_has_owner(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    probe->hosts.status_notifier_watcher = owned;
  }
  probe->done(probe->hosts);
}

// Runs once, since both ways out remove the timeout. Without a bus it answers at once with the X
// result alone.
gboolean start_probe(gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  probe->hosts.xembed_tray = xembed_tray_present();
  // The tray icon already opened the session bus; this only takes a reference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    probe->done(probe->hosts);
    return G_SOURCE_REMOVE;
  }
  // release() passes the probe on to on_name_has_owner, which GIO also calls when the call fails.
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                         nullptr, on_name_has_owner, probe.release());
  // The pending call holds its own reference to the connection.
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

}  // namespace

void find_tray_hosts(unsigned delay_ms, std::function<void(TrayHosts)> done) {
  g_timeout_add(delay_ms, start_probe, new Probe{std::move(done), {}});
}

}  // namespace korvane
