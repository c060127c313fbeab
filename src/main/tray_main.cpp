#include "main/tray_main.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include "main/desktop.h"
#include "main/single_instance.h"
#include "main/tray_change_notices.h"
#include "main/tray_actions.h"
#include "main/tray_hosts.h"
#include "main/tray_menu.h"
#include "tray/tray.h"
#include "util/app_paths.h"

namespace korvane {
namespace {

constexpr unsigned kPollPeriodMs = 250;
constexpr unsigned kPollCount = 10;  // the service is polled every 10th cycle
// A panel started with the session gets this long before we say there is none.
constexpr unsigned kTrayHostGraceMs = 2000;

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

// A warning before a sign-on ends offers its page, looked up when picked: the
// service may hand out a new address by then.
void open_sso_page(SharedClient& client, const std::string& id) {
  const std::string url = sso_login_url(client, id);
  if (url.empty()) {
    notify("Korvane network " + id + " offers its sign-in page once the current sign-on has ended; Korvane UI " +
           "will tell you then.");
    return;
  }
  open_url_or_tell(url);
}

// The notices read from the whole network list are looked for when the
// client's cache changed, and at least this often for those the clock brings
// (a sign-on about to end): a pass of the loop costs nothing per network.
constexpr std::chrono::seconds kNoticeClockPeriod{1};

struct NoticeLook {
  uint64_t changes = UINT64_MAX;
  std::chrono::steady_clock::time_point at;
  NoticeReader reader;

  // Whether this pass looks, and if so, remembers it.
  bool due(SharedClient& client) {
    const uint64_t now_changes = client.with_client([](const ServiceClient& c) { return c.change_count(); });
    const auto now = std::chrono::steady_clock::now();
    if (now_changes == changes && now - at < kNoticeClockPeriod) return false;
    changes = now_changes;
    at = now;
    return true;
  }
};

void show_list_notices(const TrayContext& ctx, NoticeReader& reader, ChangeWatch& changes) {
  for (const SsoNotice& n : take_sso_notices(ctx)) {
    notify_with_action(n.message, "Open SSO Login URL...", [url = n.url] { open_url_or_tell(url); });
  }
  const auto now_ms = static_cast<int64_t>(ms_since_epoch());
  for (const ChangeNotice& n : changes.update(reader.read(*ctx.client, now_ms))) {
    if (n.kind != ChangeNotice::Kind::sso_expiry) {
      notify(n.message);
      continue;
    }
    notify_with_action(n.message, "Open SSO Login URL...",
                       [client = ctx.client, id = n.network_id] { open_sso_page(*client, id); });
  }
}

// Between passes: everything the user must hear about, each list taken under
// its lock and shown after.
void show_notices(const TrayContext& ctx, PendingJoinWatch& joins, ChangeWatch& changes, NoticeLook& look) {
  if (look.due(*ctx.client)) show_list_notices(ctx, look.reader, changes);
  for (const std::string& message : take_failed_request_notices(ctx)) notify(message);
  for (const std::string& message : joins.check(ctx, PendingJoinWatch::Clock::now())) notify(message);
}

// Without a host the icon is nowhere to be seen: say what is missing, once,
// and keep running so the icon appears when a host starts.
void tell_when_no_tray_host() {
  find_tray_hosts(kTrayHostGraceMs, [](TrayHosts hosts) {
    const auto message = no_tray_host_message(hosts);
    if (!message) return;
    std::fprintf(stderr, "%s\n", message->c_str());
    std::fflush(stderr);
    notify(*message);
  });
}

// The claim of the bus name and the first poll of the service wait on the bus
// and the service, the display's start on the X server: they overlap. Only the
// name's owner polls (the poll clears the saved networks' leftovers); nothing
// when another copy owns it.
std::optional<StartedClient> start_claimed_client_during_display_start() {
  std::future<std::optional<StartedClient>> starting =
      std::async(std::launch::async, []() -> std::optional<StartedClient> {
        // A second start leaves the icon to the first one, which says it is there.
        if (!claim_single_instance(instance_name("Tray"),
                                   [] { notify("Korvane UI is already running in the panel."); })) {
          return std::nullopt;
        }
        // The polling thread wakes the loop when it raised dirty, so changes show at once.
        return start_client({"status", "network"}, kPollPeriodMs, kPollCount, wake_main_loop);
      });
  (void)Tray::open_display();  // without a display, Tray::init says so below
  return starting.get();
}

}  // namespace

// The image file of the legacy icon; the tray itself shows theme icons by state.
std::string tray_icon_name() { return "traykorvane.png"; }

void tray_main() {
  set_thread_to_background_priority();
  auto quit_requested = std::make_shared<std::atomic<bool>>(false);
  // A signal to end takes the same way out as the quit entry.
  on_quit_signals([quit_requested] { quit_requested->store(true); });
  const std::optional<StartedClient> started = start_claimed_client_during_display_start();
  if (!started) return;
  const TrayContext ctx = make_tray_context(started->shared, started->dirty, quit_requested);

  TrayMemo memo;
  TrayView first = build_tray_view(ctx, {}, &memo);
  std::string current_icon = first.status.icon;
  std::string current_title = first.status.title;
  std::unique_ptr<Tray> tray = Tray::init(current_icon, std::move(first.menu), current_title);
  if (!tray) {
    std::fputs("tray_init() failed, unable to create system tray!\n", stderr);
    std::exit(1);
  }
  tell_when_no_tray_host();
  PendingJoinWatch joins(std::chrono::milliseconds(kPollPeriodMs * kPollCount));
  ChangeWatch changes(read_notice_settings(APPLICATION_HOME + "/" + kNoticeSettingsFile));
  NoticeLook look;

  for (;;) {
    // The service refused the same token twice, the second time after a
    // rediscovery: nothing better can be found.
    if (ctx.client->token_refused_again()) std::_Exit(1);
    reap(*ctx.about_child);
    reap(*ctx.secure_chat_child);
    if (ctx.dirty->exchange(false)) {
      // A change to a few networks' own objects (a setting's answer) is
      // patched in: the rest of a large menu is not looked at again.
      auto patches = patch_tray_view(ctx, memo);
      if (!patches || !tray->patch(std::move(*patches))) {
        TrayView view = build_tray_view(
            ctx, [&tray](std::string_view fp) { return tray->shows_submenu(fp); }, &memo);
        // Only what changed goes to the panel: each change is a signal to it.
        std::optional<std::string> icon, title;
        if (view.status.icon != current_icon) icon = current_icon = view.status.icon;
        if (view.status.title != current_title) title = current_title = view.status.title;
        tray->update(icon, std::move(view.menu), title);
      }
      tray_flush();
    }
    // After the menu, so a pick's new check mark waits for nothing else. A
    // notice may change the menu (a join that failed leaves it): then the
    // loop does not wait.
    show_notices(ctx, joins, changes, look);
    if (tray_loop(ctx.dirty->load() ? 0 : 1) != 0) break;
    if (quit_requested->load()) break;
  }

  kill_child(*ctx.about_child);
  kill_child(*ctx.secure_chat_child);
  // The click that asked us to quit still waits for its answer on the bus.
  flush_session_bus();
  tray.reset();
}

}  // namespace korvane
