// The claim is one RequestName call, answered on the calling thread without a
// main loop: the tray claims on a helper thread while the desktop starts.
#include "main/single_instance.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>

#include "serviceclient/service_client.h"
#include "util/app_paths.h"

#ifndef KORVANE_BUNDLE_ID
#define KORVANE_BUNDLE_ID "org.korvane.KorvaneUI"
#endif

namespace korvane {
namespace {

const char kPath[] = "/org/korvane/KorvaneUI/Instance";
const char kInterface[] = "org.korvane.KorvaneUI.Instance";
const char kXml[] =
    "<node><interface name='org.korvane.KorvaneUI.Instance'><method name='Activate'/></interface></node>";
constexpr gint kClaimTimeoutMs = 5000;

enum class Claim { Owned, Taken, NoBus };

// Lives as long as the process once the name is ours: the bus keeps routing
// later starts' requests to it.
struct Instance {
  GDBusConnection* bus = nullptr;
  std::function<void()> on_activate;
};
Instance* owned_instance = nullptr;

void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Instance*>(data);
  if (g_strcmp0(method, "Activate") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->on_activate) self->on_activate();
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
}

const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};

// Replies of RequestName: 1 primary owner, 2 queued, 3 exists, 4 already owner.
Claim request_name(GDBusConnection* bus, const std::string& name) {
  constexpr guint32 kDoNotQueue = 4;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, kClaimTimeoutMs, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return Claim::NoBus;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1 || answer == 4 ? Claim::Owned : Claim::Taken;
}

// The running copy is told without waiting for its answer: it may be busy
// starting up, and this process ends right after.
void tell_owner(GDBusConnection* bus, const std::string& name) {
  GDBusMessage* message = g_dbus_message_new_method_call(name.c_str(), kPath, kInterface, "Activate");
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(message);
}

}  // namespace

std::string instance_name(std::string_view kind) {
  // The folder's path goes into the name as a hash: a bus name allows only
  // letters, digits, "_" and "-", and an element may not start with a digit.
  const uint64_t folder = crc64(0, APPLICATION_HOME.data(), APPLICATION_HOME.size());
  char hash[24];
  std::snprintf(hash, sizeof hash, "h%016llx", static_cast<unsigned long long>(folder));
  return std::string(KORVANE_BUNDLE_ID) + "." + std::string(kind) + "." + hash;
}

bool claim_single_instance(const std::string& name, std::function<void()> on_activate) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return true;
  auto instance = std::make_unique<Instance>();
  instance->bus = bus;
  instance->on_activate = std::move(on_activate);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // Registered before the name is owned, so a request that follows the name
  // always finds it. Registered outside any thread's own context, its calls
  // arrive on the main loop, whichever thread claims.
  const guint object = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &kVtable, instance.get(),
                                                         nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // No answer from the bus: run rather than vanish. The object stays, in case
  // a late answer made the name ours after all.
  if (request_name(bus, name) != Claim::Taken) {
    owned_instance = instance.release();  // serves later starts for the rest of the process
    return true;
  }
  if (object) g_dbus_connection_unregister_object(bus, object);
  tell_owner(bus, name);
  g_object_unref(bus);
  return false;
}

}  // namespace korvane
