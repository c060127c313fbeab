// Start-up of the secure chat window: the service must be usable, the hub
// worker starts when the service answers its ping, then every window is built
// and the main loop runs until the user closes the window.
#include "secure_chat/mod/secure_chat.h"

#include <cstdio>
#include <cstdlib>

#include "secure_chat/mod/chat_ui.h"
#include "secure_chat/webhub/hub_worker.h"
#include "secure_chat/window/jobs.h"

namespace korvane {

namespace {

using secure_chat::ui::CTX;
using secure_chat::ui::SecureChatCtx;
using secure_chat::ui::W;

std::atomic<bool> hub_wake_queued{false};

// The hub worker's events reach the window as soon as they are queued, not on
// the next timer tick.
void wake_for_hub_events() {
  if (hub_wake_queued.exchange(true)) return;
  secure_chat::ui::post_to_ui([] {
    hub_wake_queued = false;
    secure_chat::ui::drain_hub_events();
  });
}

std::unique_ptr<SecureChatCtx> build_context(ServiceClient client, const secure_chat::window::StartFacts& start) {
  auto c = std::make_unique<SecureChatCtx>(std::move(client));
  c->state.facts = start.facts;
  c->state.local_webhub_reachable = start.local_webhub_reachable;
  if (start.hub_answers) {
    if (auto channels = secure_chat::webhub::spawn_webhub(start.token, start.webhub_host, start.webhub_port)) {
      c->hub_tx = std::move(channels->commands);
      c->hub_rx = std::move(channels->events);
      c->state.hub_available = true;
    }
  }
  c->picker_webhub_port = start.webhub_port;
  return c;
}

}  // namespace

void secure_chat_main() {
  ServiceClient client({"status", "network", "peer"});
  const auto start = secure_chat::window::read_start_facts(client);
  if (!start.facts.connected) {
    std::fprintf(stderr, "%s\n", start.offline_hint.c_str());
    std::exit(1);
  }
  CTX = build_context(std::move(client), start);

  uiInitOptions options{};
  options.Size = sizeof options;
  if (const char* err = uiInit(&options)) {
    std::fprintf(stderr, "korvane-ui: cannot open the secure chat window: %s\n", err);
    uiFreeInitError(err);
    std::exit(1);
  }
  uiOnShouldQuit(secure_chat::ui::on_should_quit, nullptr);
  secure_chat::ui::build_menu();
  secure_chat::ui::build_main_window();
  secure_chat::ui::build_add_contact_window();
  secure_chat::ui::build_scan_qr_window();
  secure_chat::ui::build_my_qr_window();
  if (CTX->hub_rx) CTX->hub_rx->set_on_send(wake_for_hub_events);

  secure_chat::ui::refill_network_combo();
  uiTimer(secure_chat::window::kTimerMs, secure_chat::ui::on_timer, nullptr);
  uiControlShow(uiControl(W.main_window));
  uiMain();
  CTX.reset();
  uiUninit();
}

}  // namespace korvane
