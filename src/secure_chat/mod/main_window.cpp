// The main chat window: its layout, the refill chain and its handlers.
#include <unistd.h>

#include <cstdio>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/mod/chat_ui.h"
#include "secure_chat/state/discovery.h"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/window/jobs.h"
#include "util/text.h"

namespace korvane::secure_chat::ui {

std::unique_ptr<SecureChatCtx> CTX;
Widgets W;

SecureChatCtx* ctx() { return CTX.get(); }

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

void update_network_banner() {
  if (auto* c = ctx()) set_label(W.network_banner_label, window::network_banner_text(c->state));
}

void update_selected_label() {
  if (auto* c = ctx()) set_label(W.selected_label, window::selected_label_text(c->state));
}

void update_thread_header() {
  if (auto* c = ctx()) set_label(W.thread_header_label, window::thread_header_text(c->state));
}

void render_contact_list() {
  if (auto* c = ctx()) set_multiline_text(W.contact_list_view, window::contact_list_text(c->state));
}

void update_send_enabled() {
  auto* c = ctx();
  if (c == nullptr) return;
  const bool on = window::send_enabled(c->state);
  enable(uiControl(W.send_button), on);
  enable(uiControl(W.compose_entry), on);
}

void register_with_hub(SecureChatCtx& c) {
  const auto network = c.state.selected_network_id();
  if (!network || !c.hub_tx) return;
  c.hub_tx->send({webhub::HubCommand::Register{c.state.facts.self_address, to_lower_ascii(*network)}});
}

// ---- background refreshes ----

void start_contacts_job() {
  auto* c = ctx();
  if (c == nullptr) return;
  const bool full = c->contacts_job_full;
  c->contacts_job_full = false;
  const auto network = c->state.selected_network_id();
  auto client = c->client;
  in_background<window::ContactsLoad>(
      [client, network, full] { return window::load_contacts(*client, network, full); },
      [full](window::ContactsLoad load) {
        auto* c = ctx();
        if (c == nullptr) return;
        const auto finish = c->contacts_job.finish();
        if (!finish.apply) {
          // Someone asked again meanwhile: the newest ask runs, keeping a sync this one owed.
          c->contacts_job_full = c->contacts_job_full || full;
          start_contacts_job();
          return;
        }
        c->state.contacts = std::move(load.contacts);
        c->state.facts = load.facts;
        if (full) {
          c->state.banner = load.banner;
          c->state.selected_peer.reset();
          register_with_hub(*c);
          update_core_status();
          update_network_banner();
        }
        refill_contact_combo_filtered();
      },
      window::ContactsLoad{c->state.contacts, c->state.facts, c->state.banner});
}

void request_contacts(bool full) {
  auto* c = ctx();
  if (c == nullptr) return;
  if (full) c->contacts_job_full = true;
  if (c->contacts_job.ask()) start_contacts_job();
}

void start_poll() {
  auto* c = ctx();
  if (c == nullptr || c->poll_running) return;
  c->poll_running = true;
  auto client = c->client;
  const std::string self = c->state.facts.self_address;
  // Every poll's result is filed: the service hands each message out once.
  in_background<std::vector<webhub::ChatIncoming>>(
      [client, self] { return window::poll_incoming(*client, self); },
      [](std::vector<webhub::ChatIncoming> messages) {
        auto* c = ctx();
        if (c == nullptr) return;
        c->poll_running = false;
        bool shown = false;
        for (const auto& m : messages) shown = window::ingest_chat_message(c->state, m) || shown;
        if (shown) render_thread();
      },
      {});
}

// Relays a message whose direct send failed or was never possible; a failure
// leaves the notice in that contact's thread.
void relay_in_background(window::OutgoingMessage m, bool find_host) {
  auto* c = ctx();
  if (c == nullptr) return;
  auto client = c->client;
  in_background<bool>(
      [client, m, find_host]() mutable {
        if (find_host) m.host = window::chat_host(*client, m.peer_id, m.host);
        return window::relay_message(*client, m);
      },
      [m](bool delivered) {
        auto* c = ctx();
        if (c == nullptr || delivered) return;
        window::note_relay_failed(c->state, m, webhub::now_ms());
        if (window::shows_thread_of(c->state, m.peer_id)) render_thread();
      },
      false);
}

void send_to_hub(window::OutgoingMessage m) {
  auto* c = ctx();
  if (c == nullptr) return;
  auto client = c->client;
  const std::string stored_ip = m.host;
  in_background<std::string>(
      [client, m] { return window::chat_host(*client, m.peer_id, m.host); },
      [m](std::string host) mutable {
        auto* c = ctx();
        if (c == nullptr) return;
        m.host = std::move(host);
        if (auto it = c->state.unconfirmed.find(m.id); it != c->state.unconfirmed.end()) it->second.host = m.host;
        const bool sent = c->hub_tx && c->hub_tx->send({webhub::HubCommand::SendChat{
                                           m.host, m.ports, m.network_id, m.sender_id, m.peer_id, m.sender_name,
                                           m.text, m.id}});
        // A worker that has gone can't report: relay now rather than never.
        if (!sent) {
          c->state.unconfirmed.erase(m.id);
          relay_in_background(m, false);
        }
      },
      stored_ip);
}

bool send_current_message() {
  auto* c = ctx();
  if (c == nullptr) return false;
  auto m = window::begin_send(c->state, multiline_text(W.compose_entry), webhub::now_ms());
  if (!m) return false;
  set_multiline_text(W.compose_entry, "");
  render_thread();
  if (c->state.hub_available) {
    send_to_hub(std::move(*m));
  } else {
    relay_in_background(std::move(*m), true);
  }
  return true;
}

void handle_hub_event(SecureChatCtx& c, const webhub::HubEvent& event) {
  using E = webhub::HubEvent;
  if (std::holds_alternative<E::Connected>(event.value)) {
    c.state.session.webhub_connected = true;
    register_with_hub(c);
    start_poll();
    update_send_enabled();
    update_core_status();
  } else if (std::holds_alternative<E::Disconnected>(event.value)) {
    c.state.session.webhub_connected = false;
    update_send_enabled();
    update_core_status();
  } else if (const auto* chat = std::get_if<E::Chat>(&event.value)) {
    if (window::ingest_chat_message(c.state, chat->message)) render_thread();
  } else if (const auto* d = std::get_if<E::Delivered>(&event.value)) {
    if (auto failed = window::take_delivery_result(c.state, *d)) relay_in_background(std::move(*failed), false);
  }
}

// ---- handlers ----

void on_network_changed(uiCombobox* combo, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  window::select_network(c->state, uiComboboxSelected(combo));
  render_thread();
  refill_contact_combo();
}

void on_contact_changed(uiCombobox* combo, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  window::select_contact_at(c->state, uiComboboxSelected(combo));
  update_selected_label();
  update_thread_header();
  render_thread();
  update_send_enabled();
}

void on_search_changed(uiEntry* entry, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  c->state.search = entry_text(entry);
  refill_contact_combo_filtered();
}

void on_send_clicked(uiButton*, void*) { send_current_message(); }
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
  const auto removed = contacts::remove_contact(contact->contact.peer_id);
  if (!removed) {
    show_error("Remove Contact", removed.error());
    return;
  }
  refill_contact_combo();
  show_msg("Remove Contact", "Removed " + contact->contact.name + " (" + contact->contact.peer_id + ")");
}

int on_window_close(uiWindow*, void*) { return on_should_quit(nullptr); }

}  // namespace

void update_core_status() {
  if (auto* c = ctx()) set_label(W.core_status_label, window::core_status_text(c->state));
}

void render_thread() {
  if (auto* c = ctx()) set_multiline_text(W.thread_view, window::thread_view_text(c->state));
}

void refill_network_combo() {
  auto* c = ctx();
  if (c == nullptr) return;
  fill_combo(W.network_combo, window::apply_networks(c->state, state::network_choices(c->client->snapshot())));
  refill_contact_combo();
}

void refill_contact_combo() { request_contacts(true); }
void refresh_contact_status_only() { request_contacts(false); }

void refill_contact_combo_filtered() {
  auto* c = ctx();
  if (c == nullptr) return;
  fill_combo(W.contact_combo, window::refill_contacts_filtered(c->state));
  update_selected_label();
  update_thread_header();
  render_contact_list();
  render_thread();
  update_send_enabled();
}

void drain_hub_events() {
  auto* c = ctx();
  if (c == nullptr || !c->hub_rx) return;
  while (auto event = c->hub_rx->try_receive()) handle_hub_event(*c, *event);
}

int on_timer(void*) {
  auto* c = ctx();
  if (c == nullptr) return 1;
  const window::TickPlan plan = window::tick(c->state);
  if (plan.poll) start_poll();
  if (plan.status_refresh) refresh_contact_status_only();
  drain_hub_events();
  return 1;
}

int on_should_quit(void*) {
  if (auto* c = ctx(); c != nullptr && c->hub_tx) c->hub_tx->send({webhub::HubCommand::Shutdown{}});
  std::fflush(nullptr);
  // Whatever is still in flight is abandoned: background jobs hold no files open for writing.
  ::_exit(0);
}

void build_menu() {
  uiMenu* edit = uiNewMenu("Edit");
  for (const char* item : {"@macCut", "@macCopy", "@macPaste", "@macSelectAll"}) uiMenuAppendItem(edit, item);
}

void build_main_window() {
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
  W.contact_list_view = read_only_view();
  uiBoxAppend(left, uiControl(W.contact_list_view), 1);
  W.contact_combo = uiNewCombobox();
  uiComboboxOnSelected(W.contact_combo, on_contact_changed, nullptr);
  uiBoxAppend(left, uiControl(W.contact_combo), 0);
  W.selected_label = add_label(left, "");
  uiBoxAppend(columns, uiControl(left), 0);

  uiBox* right = uiNewVerticalBox();
  uiBoxSetPadded(right, 1);
  W.thread_header_label = add_label(right, "Select a contact");
  W.thread_view = read_only_view();
  uiBoxAppend(right, uiControl(W.thread_view), 1);
  uiBox* compose_row = uiNewHorizontalBox();
  uiBoxSetPadded(compose_row, 1);
  W.compose_entry = uiNewMultilineEntry();
  uiBoxAppend(compose_row, uiControl(W.compose_entry), 1);
  W.send_button = add_button(compose_row, "Send", on_send_clicked);
  uiBoxAppend(right, uiControl(compose_row), 0);
  uiBoxAppend(columns, uiControl(right), 1);

  uiBoxAppend(root, uiControl(columns), 1);
  uiWindowSetChild(W.main_window, uiControl(root));
  uiControlDisable(uiControl(W.send_button));
  uiControlDisable(uiControl(W.compose_entry));
}

}  // namespace korvane::secure_chat::ui
