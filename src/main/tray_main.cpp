#include "main/tray_main.h"

#include <cstdio>
#include <cstdlib>

#include "main/desktop.h"
#include "main/tray_menu.h"
#include "tray/tray.h"

namespace korvane {
namespace {

void reap(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (slot.value && slot.value->try_wait()) slot.value.reset();
}

void kill_child(ChildSlot& slot) {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(slot.mutex);
    child.swap(slot.value);
  }
  if (child) child->kill();
}

void show_sso_notices(const TrayContext& ctx) {
  for (const SsoNotice& n : take_sso_notices(ctx)) notify_with_link(n.message, "Open SSL Login URL...", n.url);
}

}  // namespace

std::string tray_icon_name() { return "traykorvane.png"; }

std::vector<SsoNotice> take_sso_notices(const TrayContext& ctx) {
  std::vector<SsoNetwork> needed;
  {
    std::lock_guard lock(ctx.client->mutex);
    needed = ctx.client->client.sso_auth_needed_networks();
  }
  std::vector<SsoNotice> notices;
  for (const SsoNetwork& n : needed) {
    if (n.status != "AUTHENTICATION_REQUIRED") continue;
    bool fresh;
    {
      std::lock_guard lock(ctx.sso_notified->mutex);
      fresh = ctx.sso_notified->value.insert(n.id).second;
    }
    if (fresh) {
      notices.push_back({n.id, n.url,
                         "Korvane network " + n.id +
                             " requires SSO authentication. Select 'Open SSL Login URL' to proceed."});
    }
  }
  return notices;
}

void tray_main() {
  set_thread_to_background_priority();
  std::string current_icon = tray_icon_name();
  auto quit_requested = std::make_shared<std::atomic<bool>>(false);
  // The polling thread wakes the loop when it raised dirty, so changes show at once.
  StartedClient started = start_client({"status", "network"}, 250, 10, wake_main_loop);
  const TrayContext ctx = make_tray_context(started.shared, started.dirty, quit_requested);

  std::unique_ptr<Tray> tray = Tray::init(current_icon, build_tray_menu(ctx));
  if (!tray) {
    std::fputs("tray_init() failed, unable to create system tray!\n", stderr);
    std::exit(1);
  }

  for (;;) {
    reap(*ctx.about_child);
    reap(*ctx.secure_chat_child);
    show_sso_notices(ctx);
    if (ctx.dirty->exchange(false)) {
      const std::string icon = tray_icon_name();
      if (icon != current_icon) {
        current_icon = icon;
        tray->update(current_icon, build_tray_menu(ctx));
      } else {
        tray->update(std::nullopt, build_tray_menu(ctx));
      }
    }
    if (tray_loop(1) != 0) break;
    if (quit_requested->load()) break;
  }

  kill_child(*ctx.about_child);
  kill_child(*ctx.secure_chat_child);
  // The click that asked us to quit still waits for its answer on the bus.
  flush_session_bus();
  tray.reset();
}

}  // namespace korvane
