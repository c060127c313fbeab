#include "main/tray_main.h"

#include <cstdio>
#include <cstdlib>

#include "main/desktop.h"
#include "main/tray_actions.h"
#include "main/tray_menu.h"
#include "tray/tray.h"

namespace korvane {
namespace {

constexpr unsigned kPollPeriodMs = 250;
constexpr unsigned kPollCount = 10;  // the service is polled every 10th cycle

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

// Between passes: everything the user must hear about, each list taken under
// its lock and shown after.
void show_notices(const TrayContext& ctx, PendingJoinWatch& joins) {
  for (const SsoNotice& n : take_sso_notices(ctx)) {
    notify_with_action(n.message, "Open SSO Login URL...", [url = n.url] { open_url_or_tell(url); });
  }
  for (const std::string& message : take_failed_request_notices(ctx)) notify(message);
  for (const std::string& message : joins.check(ctx, PendingJoinWatch::Clock::now())) notify(message);
}

}  // namespace

std::string tray_icon_name() { return "traykorvane.png"; }

void tray_main() {
  set_thread_to_background_priority();
  std::string current_icon = tray_icon_name();
  auto quit_requested = std::make_shared<std::atomic<bool>>(false);
  // A signal to end takes the same way out as the quit entry.
  on_quit_signals([quit_requested] { quit_requested->store(true); });
  // The polling thread wakes the loop when it raised dirty, so changes show at once.
  StartedClient started = start_client({"status", "network"}, kPollPeriodMs, kPollCount, wake_main_loop);
  const TrayContext ctx = make_tray_context(started.shared, started.dirty, quit_requested);

  std::unique_ptr<Tray> tray = Tray::init(current_icon, build_tray_menu(ctx));
  if (!tray) {
    std::fputs("tray_init() failed, unable to create system tray!\n", stderr);
    std::exit(1);
  }
  PendingJoinWatch joins(std::chrono::milliseconds(kPollPeriodMs * kPollCount));

  for (;;) {
    reap(*ctx.about_child);
    reap(*ctx.secure_chat_child);
    show_notices(ctx, joins);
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
