// The main chat window: its layout and its handlers; the controller decides.
#include <unistd.h>

#include <cstdio>

#include <string>

#include "secure_chat/mod/chat_ui.h"

namespace korvane::secure_chat::ui {

// Builds the main chat window and links its widgets to the controller in both directions. A user
// action enters through a handler, which reads the widget and passes the value to the controller
// held by CTX; the controller answers through the callbacks of main_window_view, which write into
// the widgets kept in W. Label and thread texts are computed from the context's state, so a
// handler changes the state first and redraws afterwards. CTX is filled before the widgets are
// built, and on_should_quit is where the process ends when the window is closed.
std::unique_ptr<SecureChatCtx> CTX;
Widgets W;

// Borrowed pointer, null until secure_chat_main has made the context and again after it resets
// CTX, which is why callers test it before use.
SecureChatCtx* ctx() { return CTX.get(); }

// The handler is registered with null data, so it has to reach its state through ctx() and W.
uiButton* add_button(uiBox* box, const char* text, void (*handler)(uiButton*, void*)) {
  uiButton* button = uiNewButton(text);
  uiButtonOnClicked(button, handler, nullptr);
  uiBoxAppend(box, uiControl(button), 0);
  return button;
}

namespace {

uiLabel* add_label(uiBox* box, const char* text) {
  uiLabel* label = uiNewLabel(text);
  uiBoxAppend(box, uiControl(label), 0);
  return label;
}

uiMultilineEntry* read_only_view() {
  uiMultilineEntry* view = uiNewMultilineEntry();
  uiMultilineEntrySetReadOnly(view, 1);
  return view;
}

// The name label and the key label both describe the selected contact, so they are refreshed
// together and cannot show two different ones.
void update_selected_label() {
  auto* c = ctx();
  if (c == nullptr) return;
  set_label(W.selected_label, window::selected_label_text(c->state));
  set_label(W.contact_key_label, window::contact_key_text(c->state));
}

void update_thread_header() {
  if (auto* c = ctx()) set_label(W.thread_header_label, window::thread_header_text(c->state));
}

// Covers the same five controls that build_main_window leaves disabled; a control added to one
// list belongs in the other too.
void set_send_enabled(bool on) {
  enable(uiControl(W.send_button), on);
  enable(uiControl(W.compose_entry), on);
  enable(uiControl(W.retry_button), on);
  enable(uiControl(W.clear_button), on);
  enable(uiControl(W.show_older_button), on);
}

void append_thread_text(const std::string& text) {
  // The widget takes NUL-terminated text: a line holding a NUL would be cut.
  if (W.thread_view == nullptr) return;
  // For "a\0b" the append below would add only "a". The full redraw goes through
  // set_multiline_text, which shows the NUL as U+FFFD; it draws from the state, so the line must
  // already be stored there when this runs.
  if (text.find('\0') != std::string::npos) {
    render_thread();
    return;
  }
  uiMultilineEntryAppend(W.thread_view, text.c_str());
}

// ---- handlers ----

void on_network_changed(uiCombobox* combo, void*) {
  // The index is -1 when no item is selected, and it is passed on as it is.
  if (auto* c = ctx()) c->controller->select_network(uiComboboxSelected(combo));
}

void on_contact_changed(uiCombobox* combo, void*) { contact_chosen(uiComboboxSelected(combo)); }

void on_search_changed(uiEntry* entry, void*) {
  if (auto* c = ctx()) c->controller->set_search(entry_text(entry));
}

void on_send_clicked(uiButton*, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  switch (c->controller->send(multiline_text(W.compose_entry))) {
    case window::Controller::SendResult::Sent:
      // The box is emptied only after Sent; with either other result the typed text stays.
      set_multiline_text(W.compose_entry, "");
      break;
    case window::Controller::SendResult::TooLong:
      // The compose box keeps the text, so nothing typed is lost.
      show_error("Send Message", "Message too long \u2014 at most " + std::to_string(window::kMaxMessageBytes / 1024) +
                                     " KiB of text can be sent at once");
      break;
    case window::Controller::SendResult::Nothing:
      break;
  }
}

// Enter in the compose box sends; Shift+Enter starts a new line.
void on_compose_submit(uiMultilineEntry*, void*) { on_send_clicked(nullptr, nullptr); }

void on_add_contact_clicked(uiButton*, void*) { open_add_contact_window(); }
void on_scan_qr_clicked(uiButton*, void*) { open_scan_qr_window(); }
void on_my_qr_clicked(uiButton*, void*) { open_my_qr_window(); }

void on_remove_contact_clicked(uiButton*, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  const auto contact = c->state.selected_contact();
  if (!contact) {
    show_error("Remove Contact", "Select a contact first");
    return;
  }
  // Either answer goes on to remove the contact; it only decides whether the conversation is
  // deleted as well.
  const bool delete_conversation = ask_yes_no(
      "Remove Contact", "Delete the conversation with " + contact->contact.name + " too? Choose No to keep it.");
  c->controller->remove_selected_contact(delete_conversation);
}

void on_show_older_clicked(uiButton*, void*) {
  if (auto* c = ctx()) c->controller->show_older();
}

void on_clear_clicked(uiButton*, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  const auto contact = c->state.selected_contact();
  if (!contact) return;
  // Unlike in the removal above, No stops here and nothing is deleted.
  if (!ask_yes_no("Clear Conversation",
                  "Delete every message of the conversation with " + contact->contact.name + "?")) {
    return;
  }
  c->controller->clear_conversation();
}

void on_retry_clicked(uiButton*, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  if (!c->controller->retry_undelivered()) show_error("Send Again", "No undelivered message in this conversation");
}

// on_should_quit ends the process, so no value ever gets back to the toolkit and the window is not
// destroyed separately.
int on_window_close(uiWindow*, void*) { return on_should_quit(nullptr); }

}  // namespace

// The callbacks capture nothing and look up W when they are called. That lets secure_chat_main
// build this view before uiInit, while the widget pointers are not yet set.
window::ControllerView main_window_view() {
  window::ControllerView v;
  v.show_status = [](const std::string& text) { set_label(W.core_status_label, text); };
  v.show_banner = [](const std::string& text) { set_label(W.network_banner_label, text); };
  v.show_contacts = [](const window::ContactListUpdate& update) {
    // The rows come first, then both label groups, since their texts depend on the selected
    // contact and an update of the list can affect it.
    show_contact_rows(update);
    update_selected_label();
    update_thread_header();
  };
  v.show_networks = [](const window::SelectorUpdate& update) { show_selector(W.network_combo, update); };
  v.show_thread = [](const std::string& text) { set_multiline_text(W.thread_view, text); };
  v.append_thread = append_thread_text;
  v.set_send_enabled = set_send_enabled;
  v.show_error = show_error;
  v.show_msg = show_msg;
  v.show_unread_total = show_unread_total;
  v.notify_message = notify_message;
  v.withdraw_notice = withdraw_message_notice;
  return v;
}

// The controller takes the choice first because the labels are computed from the state; refreshed
// earlier, they would still describe the previous contact.
void contact_chosen(int index) {
  auto* c = ctx();
  if (c == nullptr) return;
  c->controller->select_contact(index);
  show_contact_selected(index);
  update_selected_label();
  update_thread_header();
}

void update_core_status() {
  if (auto* c = ctx()) set_label(W.core_status_label, window::core_status_text(c->state));
}

// Replaces the whole thread text from the state, whereas append_thread_text normally adds just the
// new text at the end.
void render_thread() {
  if (auto* c = ctx()) set_multiline_text(W.thread_view, window::thread_view_text(c->state));
}

void refill_network_combo() {
  if (auto* c = ctx()) c->controller->refill_networks();
}

void refill_contact_combo() {
  if (auto* c = ctx()) c->controller->request_contacts(true);
}

void refresh_contact_status_only() {
  if (auto* c = ctx()) c->controller->request_contacts(false);
}

void refill_contact_combo_filtered() {
  if (auto* c = ctx()) c->controller->contacts_changed();
}

void drain_hub_events() {
  if (auto* c = ctx()) c->controller->drain_hub_events();
}

int on_timer(void*) {
  if (auto* c = ctx()) c->controller->on_tick();
  // The timer goes on only while its callback returns non-zero; on_tick in secure_chat.cpp hands
  // this 1 back to uiTimer.
  return 1;
}

// Serves both the quit request and the closing of the main window, and never returns. The history
// is closed last, after the hub and the probes are stopped, so that lines they queued before then
// can still reach the disk. Without a context only the flush and the exit remain.
int on_should_quit(void*) {
  if (auto* c = ctx()) {
    c->controller->shutdown_hub();
    c->controller->stop_probes();
    // Lines still queued for the disk are written before the process ends.
    c->controller->close_history();
  }
  // _exit skips the stdio flush, exit handlers and destructors, CTX's included. Buffered output
  // would be lost without this call, and the controller calls above are the only orderly shutdown.
  std::fflush(nullptr);
  // Whatever is still in flight is abandoned: background jobs hold no files open for writing.
  ::_exit(0);
}

// Must run before the first window is made, because the toolkit fixes its menus at that point;
// secure_chat_main keeps this order.
void build_menu() {
  uiMenu* edit = uiNewMenu("Edit");
  for (const char* item : {"@macCut", "@macCopy", "@macPaste", "@macSelectAll"}) uiMenuAppendItem(edit, item);
}

void build_main_window() {
  // The last argument asks for a menu bar, which shows the menu from build_menu.
  W.main_window = uiNewWindow("Korvane", 960, 640, 1);
  uiWindowSetMargined(W.main_window, 1);
  uiWindowOnClosing(W.main_window, on_window_close, nullptr);

  uiBox* root = uiNewVerticalBox();
  uiBoxSetPadded(root, 1);
  add_label(root, "Korvane");
  W.core_status_label = add_label(root, "Connecting to WebHub\u2026");

  uiBox* network_row = uiNewHorizontalBox();
  uiBoxSetPadded(network_row, 1);
  add_label(network_row, "Network");
  W.network_combo = uiNewCombobox();
  uiComboboxPopUpAsList(W.network_combo);  // hundreds of networks: a scrolled list, not a menu
  uiComboboxSizeByShownItem(W.network_combo);
  uiComboboxOnSelected(W.network_combo, on_network_changed, nullptr);
  uiBoxAppend(network_row, uiControl(W.network_combo), 1);
  uiBoxAppend(root, uiControl(network_row), 0);

  uiBox* columns = uiNewHorizontalBox();
  uiBoxSetPadded(columns, 1);

  uiBox* left = uiNewVerticalBox();
  uiBoxSetPadded(left, 1);
  add_label(left, "Secure Chat");
  add_label(left, "SAVED CONTACTS");
  add_label(left, "User-managed contacts \u00b7 send to stored IP:WebHub port");
  // Empty until the controller calls show_banner.
  W.network_banner_label = add_label(left, "");
  uiBox* buttons = uiNewHorizontalBox();
  W.add_contact_button = add_button(buttons, "Add Contact", on_add_contact_clicked);
  W.scan_qr_button = add_button(buttons, "Scan QR", on_scan_qr_clicked);
  W.my_qr_button = add_button(buttons, "My QR", on_my_qr_clicked);
  W.remove_contact_button = add_button(buttons, "Remove", on_remove_contact_clicked);
  uiBoxAppend(left, uiControl(buttons), 0);
  add_label(left, "Search");
  W.search_entry = uiNewEntry();
  uiEntryOnChanged(W.search_entry, on_search_changed, nullptr);
  uiBoxAppend(left, uiControl(W.search_entry), 0);
  // The list is the stretchy item of this column, so it takes the spare height while the rows
  // around it keep their natural size.
  W.contact_list_view = new_contact_list_view();
  uiBoxAppend(left, uiControl(W.contact_list_view), 1);
  W.contact_combo = new_contact_combo();
  uiComboboxOnSelected(W.contact_combo, on_contact_changed, nullptr);
  uiBoxAppend(left, uiControl(W.contact_combo), 0);
  W.selected_label = add_label(left, "");
  // Appended as not stretchy: when the window is widened, the extra width goes to the right
  // column, which is appended with 1.
  uiBoxAppend(columns, uiControl(left), 0);

  uiBox* right = uiNewVerticalBox();
  uiBoxSetPadded(right, 1);
  W.thread_header_label = add_label(right, "Select a contact");
  W.contact_key_label = add_label(right, "");
  uiBox* history_row = uiNewHorizontalBox();
  uiBoxSetPadded(history_row, 1);
  W.show_older_button = add_button(history_row, "Show older", on_show_older_clicked);
  W.clear_button = add_button(history_row, "Clear conversation", on_clear_clicked);
  uiBoxAppend(right, uiControl(history_row), 0);
  W.thread_view = read_only_view();
  uiBoxAppend(right, uiControl(W.thread_view), 1);
  uiBox* compose_row = uiNewHorizontalBox();
  uiBoxSetPadded(compose_row, 1);
  W.compose_entry = uiNewMultilineEntry();
  uiMultilineEntryOnSubmit(W.compose_entry, on_compose_submit, nullptr);
  uiBoxAppend(compose_row, uiControl(W.compose_entry), 1);
  W.send_button = add_button(compose_row, "Send", on_send_clicked);
  W.retry_button = add_button(compose_row, "Send again", on_retry_clicked);
  uiBoxAppend(right, uiControl(compose_row), 0);
  uiBoxAppend(columns, uiControl(right), 1);

  uiBoxAppend(root, uiControl(columns), 1);
  uiWindowSetChild(W.main_window, uiControl(root));
  // Nothing can be sent, retried, cleared or paged back until the controller calls
  // set_send_enabled(true). The compose box is included, so Enter cannot send earlier either.
  uiControlDisable(uiControl(W.send_button));
  uiControlDisable(uiControl(W.compose_entry));
  uiControlDisable(uiControl(W.retry_button));
  uiControlDisable(uiControl(W.clear_button));
  uiControlDisable(uiControl(W.show_older_button));
  // Comes last, when the widgets created above are already in W.
  watch_focus_and_keys();
}

}  // namespace korvane::secure_chat::ui
