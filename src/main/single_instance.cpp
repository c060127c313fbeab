// The claim goes through g_bus_own_name on the default main context; its answer
// is awaited by iterating that context before any window or loop exists.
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
constexpr guint kClaimTimeoutMs = 5000;

enum class Claim { Waiting, Owned, Taken, NoBus };

// Lives as long as the process once the name is ours: the bus keeps routing
// later starts' requests to it.
struct Instance;
Instance* owned_instance = nullptr;

struct Instance {
  GDBusConnection* bus = nullptr;
  std::function<void()> on_activate;
  Claim claim = Claim::Waiting;
};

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

void on_acquired(GDBusConnection*, const char*, gpointer data) { static_cast<Instance*>(data)->claim = Claim::Owned; }

void on_lost(GDBusConnection* bus, const char*, gpointer data) {
  auto* self = static_cast<Instance*>(data);
  // Lost after owning it (the bus went away): keep running as we are.
  if (self->claim == Claim::Waiting) self->claim = bus ? Claim::Taken : Claim::NoBus;
}

gboolean on_claim_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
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
  // always finds it.
  const guint object = g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &kVtable, instance.get(),
                                                         nullptr, nullptr);
  g_dbus_node_info_unref(node);
  const guint owner = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_acquired,
                                                   on_lost, instance.get(), nullptr);
  bool timed_out = false;
  const guint timer = g_timeout_add(kClaimTimeoutMs, on_claim_timeout, &timed_out);
  while (instance->claim == Claim::Waiting && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);

  if (instance->claim == Claim::Owned) {
    owned_instance = instance.release();  // serves later starts for the rest of the process
    return true;
  }
  g_bus_unown_name(owner);
  if (object) g_dbus_connection_unregister_object(bus, object);
  if (instance->claim == Claim::Taken) tell_owner(bus, name);
  const bool run = instance->claim != Claim::Taken;  // no answer from the bus: run rather than vanish
  g_object_unref(bus);
  return run;
}

}  // namespace korvane
