// What draws the user to the chat window and moves them around it: the title's
// unread count, a notification for each message they did not see arrive, the
// window's focus (which decides what counts as seen) and its keys.
#include "main/desktop.h"
#include "secure_chat/mod/chat_ui.h"

namespace korvane::secure_chat::ui {

namespace {

void on_focus_changed(uiWindow*, int focused, void*) {
  if (auto* c = ctx()) c->controller->set_focused(focused != 0);
}

void on_find_key(uiWindow*, void*) { uiControlFocus(uiControl(W.search_entry)); }

void open_conversation(const std::string& network_id, const std::string& peer_id) {
  auto* c = ctx();
  if (c == nullptr || W.main_window == nullptr) return;
  c->controller->open_conversation(network_id, peer_id);
  uiWindowPresentWithToken(W.main_window, korvane::notice_activation_token().c_str());
}

}  // namespace

void show_unread_total(std::size_t unread) {
  if (W.main_window != nullptr) uiWindowSetTitle(W.main_window, window::window_title(unread).c_str());
}

void notify_message(const window::MessageNotice& notice) {
  korvane::notify_conversation(
      {notice.tag, notice.title, notice.body,
       [network = notice.network_id, peer = notice.peer_id] { open_conversation(network, peer); }});
}

void withdraw_message_notice(const std::string& tag) { korvane::withdraw_conversation_notice(tag); }

void watch_focus_and_keys() {
  uiWindowOnFocusChanged(W.main_window, on_focus_changed, nullptr);
  uiWindowOnCtrlKey(W.main_window, 'f', on_find_key, nullptr);
  // Not focused until the desktop says so.
  if (auto* c = ctx()) c->controller->set_focused(uiWindowFocused(W.main_window) != 0);
}

}  // namespace korvane::secure_chat::ui
