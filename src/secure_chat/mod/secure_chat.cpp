// Start-up of the secure chat window: the service must be usable, the hub
// worker starts when the service answers its ping, then every window is built
// and the main loop runs until the user closes the window.
#include "secure_chat/mod/secure_chat.h"

#include <cstdio>
#include <cstdlib>

#include "secure_chat/mod/chat_ui.h"
#include "secure_chat/window/jobs.h"

namespace korvane {

namespace {

using secure_chat::ui::CTX;
using secure_chat::ui::SecureChatCtx;
using secure_chat::ui::W;

// The service refused the same token twice, the second time after a
// rediscovery: nothing better can be found, and the window ends.
int on_tick(void* data) {
  if (CTX && CTX->client->token_refused_again()) std::_Exit(1);
  return secure_chat::ui::on_timer(data);
}

}  // namespace

void secure_chat_main() {
  ServiceClient client({"status", "network", "peer"});
  const auto start = secure_chat::window::read_start_facts(client);
  if (!start.facts.connected) {
    std::fprintf(stderr, "%s\n", start.offline_hint.c_str());
    std::exit(1);
  }
  CTX = std::make_unique<SecureChatCtx>(std::move(client), secure_chat::ui::main_window_view());
  CTX->picker_webhub_port = start.webhub_port;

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
  // The hub worker posts to the main loop: only once the widget library is up.
  CTX->controller->start(start);

  secure_chat::ui::refill_network_combo();
  uiTimer(secure_chat::window::kTimerMs, on_tick, nullptr);
  uiControlShow(uiControl(W.main_window));
  uiMain();
  CTX.reset();
  uiUninit();
}

}  // namespace korvane
