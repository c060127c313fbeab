#pragma once
// The secure chat window's GTK side: its context, its widgets and the
// functions the main window and the contact windows share. Everything here
// runs on the user-interface thread; background jobs reach it only through
// `post_to_ui`.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "secure_chat/history/history_store.h"
#include "secure_chat/webhub/channel.h"
#include "secure_chat/webhub/hub_types.h"
#include "secure_chat/window/background.h"
#include "secure_chat/window/controller.h"
#include "secure_chat/window/selector_items.h"
#include "secure_chat/window/window_state.h"
#include "ui.h"

namespace korvane::secure_chat::ui {

// Runs `fn` on the user-interface thread (from any thread).
void post_to_ui(std::function<void()> fn);

using window::JobGate;
using window::WindowState;

// The window's coordination lives in the controller; the context adds what
// only the small windows need.
struct SecureChatCtx {
  SecureChatCtx(ServiceClient c, window::ControllerView view)
      : client(std::make_shared<window::GuardedClient>(std::move(c))),
        controller(std::make_unique<window::Controller>(client, post_to_ui, std::move(view),
                                                        window::ControllerOptions{
                                                            .history_path = history::default_history_path()})),
        state(controller->state()) {}
  // Shared with the background jobs, which may outlive the context.
  std::shared_ptr<window::GuardedClient> client;
  std::unique_ptr<window::Controller> controller;
  WindowState& state;
  JobGate picker_job;
  window::ShownSelector picker_shown;  // what the Add Contact peer selector shows
  uint16_t picker_webhub_port = 0;
  JobGate qr_job;
  bool import_running = false;
};

// The process-wide context; empty until start-up has built it.
extern std::unique_ptr<SecureChatCtx> CTX;
SecureChatCtx* ctx();

struct Widgets {
  uiWindow* main_window = nullptr;
  uiLabel* core_status_label = nullptr;
  uiCombobox* network_combo = nullptr;
  uiLabel* network_banner_label = nullptr;
  uiButton* add_contact_button = nullptr;
  uiButton* scan_qr_button = nullptr;
  uiButton* my_qr_button = nullptr;
  uiButton* remove_contact_button = nullptr;
  uiEntry* search_entry = nullptr;
  uiListView* contact_list_view = nullptr;
  uiCombobox* contact_combo = nullptr;
  uiLabel* selected_label = nullptr;
  uiLabel* contact_key_label = nullptr;  // the selected contact's key fingerprint
  uiLabel* thread_header_label = nullptr;
  uiMultilineEntry* thread_view = nullptr;
  uiMultilineEntry* compose_entry = nullptr;
  uiButton* send_button = nullptr;
  uiButton* show_older_button = nullptr;
  uiButton* clear_button = nullptr;
  uiButton* retry_button = nullptr;

  uiWindow* add_window = nullptr;
  uiCombobox* add_peer_combo = nullptr;
  uiEntry* add_name_entry = nullptr;
  uiEntry* add_ip_entry = nullptr;
  uiEntry* add_port_entry = nullptr;
  uiWindow* my_qr_window = nullptr;
  uiEntry* my_qr_name_entry = nullptr;
  uiLabel* my_qr_path_label = nullptr;
  uiLabel* my_qr_key_label = nullptr;  // the own key's fingerprint
  uiWindow* scan_window = nullptr;
  uiMultilineEntry* scan_json_entry = nullptr;
  uiEntry* scan_image_entry = nullptr;
  uiImageView* my_qr_image = nullptr;
};
extern Widgets W;

// Runs `job` off the user-interface thread and `done` with its result on it.
// When the job can't be queued, `done` gets `fallback`.
template <class R>
void in_background(std::function<R()> job, std::function<void(R)> done, R fallback) {
  if (auto* c = ctx()) {
    c->controller->in_background<R>(std::move(job), std::move(done), std::move(fallback));
  } else {
    done(std::move(fallback));
  }
}

// Texts to and from widgets; a text holding a NUL is shown empty.
void set_label(uiLabel* label, const std::string& text);
void set_entry_text(uiEntry* entry, const std::string& text);
void set_multiline_text(uiMultilineEntry* entry, const std::string& text);
std::string entry_text(uiEntry* entry);
std::string multiline_text(uiMultilineEntry* entry);
// Applies the edits to a selector, then selects its new item without telling its handler.
void show_selector(uiCombobox* combo, const window::SelectorUpdate& update);
void show_msg(const std::string& title, const std::string& text);
void show_error(const std::string& title, const std::string& text);
// A yes/no question over the main window; true for yes.
bool ask_yes_no(const std::string& title, const std::string& text);
void enable(uiControl* control, bool on);
// A button with its click handler, appended to `box`, not stretchy.
uiButton* add_button(uiBox* box, const char* text, void (*handler)(uiButton*, void*));

// Main window.
// What the controller shows, on this window's widgets.
window::ControllerView main_window_view();
void build_menu();
void build_main_window();
void refill_network_combo();
void refill_contact_combo();
void refresh_contact_status_only();
void refill_contact_combo_filtered();
// The user picked the contact at `index` of the listed ones (in the list or the selector).
void contact_chosen(int index);

// The contact list (contact_list_view.cpp): rows edited in place, kept in
// step with the contact selector.
uiListView* new_contact_list_view();
// The contact selector, which may hold as many items as the book.
uiCombobox* new_contact_combo();
// Applies the edits to the list and the selector, then selects the new row in both.
void show_contact_rows(const window::ContactListUpdate& update);
// Selects row `index` in the list and the selector, without telling the handlers.
void show_contact_selected(int index);
void update_core_status();
void render_thread();
void drain_hub_events();
int on_timer(void* data);
int on_should_quit(void* data);

// The window's title, notifications, focus and keys.
void show_unread_total(std::size_t unread);
void notify_message(const window::MessageNotice& notice);
void withdraw_message_notice(const std::string& tag);
// Called once the main window is built.
void watch_focus_and_keys();

// Contact windows.
void build_add_contact_window();
void build_scan_qr_window();
void build_my_qr_window();
void open_add_contact_window();
void open_my_qr_window();
void open_scan_qr_window();

// Opens a local file with the desktop's default application; returns at once.
void open_with_default_app(const std::string& path);

}  // namespace korvane::secure_chat::ui
