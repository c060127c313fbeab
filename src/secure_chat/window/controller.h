#pragma once
// The chat window's coordination without widgets: the contacts refresh, the
// incoming poll, sending with its relay fallback, the hub worker's events,
// the service's state and the timer. Everything here runs on the
// user-interface thread except the job bodies, which run on a small pool and
// hand their results back through `UiPost`. The widget layer gives a few
// callbacks to show what changed and calls the entry points below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/contacts/probe_budget.h"
#include "secure_chat/crypto/identity.h"
#include "secure_chat/crypto/replay_guard.h"
#include "secure_chat/history/history_worker.h"
#include "secure_chat/webhub/hub_worker.h"
#include "secure_chat/window/background.h"
#include "secure_chat/window/contact_rows.h"
#include "secure_chat/window/jobs.h"
#include "secure_chat/window/message_notices.h"
#include "secure_chat/window/selector_items.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {

// The shortest time between two rebuilds of the list for probe results.
inline constexpr std::chrono::milliseconds kReachShowGap{250};

// What the widget layer shows. Any member may be empty.
struct ControllerView {
  std::function<void(const std::string&)> show_status;
  std::function<void(const std::string&)> show_banner;
  // The contact list's and selector's new rows and the edits from the last
  // ones shown; the selected contact may have changed.
  std::function<void(const ContactListUpdate&)> show_contacts;
  // The network selector's new items and the edits from the last ones
  // shown; given only when something changed.
  std::function<void(const SelectorUpdate&)> show_networks;
  std::function<void(const std::string&)> show_thread;    // the whole thread view
  std::function<void(const std::string&)> append_thread;  // one more line at its end
  std::function<void(bool)> set_send_enabled;
  std::function<void(const std::string& title, const std::string& text)> show_error;
  std::function<void(const std::string& title, const std::string& text)> show_msg;
  // Unread lines over every conversation, whenever that number changes.
  std::function<void(std::size_t)> show_unread_total;
  // A message the user did not see arrive; the notification's action calls open_conversation.
  std::function<void(const MessageNotice&)> notify_message;
  // Its conversation has been read: the notification with this tag goes.
  std::function<void(const std::string& tag)> withdraw_notice;
};

using HubSpawner =
    std::function<std::optional<webhub::HubChannels>(std::string token, std::string host, uint16_t port)>;

struct ControllerOptions {
  // Where the chat's key pair lives (the application home's key file by default).
  std::string identity_path = {};
  HubSpawner spawn_hub = webhub::spawn_webhub;
  // How long a message waits for an unreachable service (KORVANE_CHAT_SEND_WAIT_S overrides).
  int64_t send_wait_ms = send_wait_limit_ms();
  size_t workers = 4;
  // Hub events handled per main-loop turn before the loop gets control back.
  size_t hub_events_per_turn = 64;
  std::chrono::milliseconds hub_drain_budget{8};
  // How many contacts are probed at once and how often each one is.
  contacts::ProbeBudget probe_budget{};
  // The conversations' database (history::default_history_path() for the
  // window); empty keeps nothing on disk.
  std::string history_path = {};
  // The notifications settings file (the application folder's by default).
  std::string notice_settings_path = {};

  static int64_t send_wait_limit_ms();
};

class Controller {
 public:
  Controller(std::shared_ptr<GuardedClient> client, UiPost post, ControllerView view, ControllerOptions options = {});
  // Stops the hub worker; jobs still running end without touching the window.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The facts read before the window was built; starts the hub worker when
  // the service answered its ping.
  void start(const StartFacts& start);

  WindowState& state() { return state_; }
  // This node's chat key pair; nothing while it is read, or when it could not
  // be made (messages to keyless contacts then still go plain, and none to a
  // keyed one goes out).
  const crypto::Identity* identity() const { return identity_ ? &*identity_ : nullptr; }
  // Runs `fn` on the user-interface thread once the key pair has been read
  // (or found unusable): at once when that has happened already.
  void when_identity_ready(std::function<void()> fn);
  // Its public key as cards carry it; empty without a key pair.
  std::string own_card_key() const { return identity_ ? crypto::encode_key(identity_->public_key()) : std::string(); }
  const std::shared_ptr<GuardedClient>& client() const { return client_; }

  // The network selector's content from the client, then a full refresh.
  void refill_networks();
  void select_network(int index);
  void select_contact(int index);
  void set_search(std::string text);
  // The window gained or lost the keyboard focus.
  void set_focused(bool focused);
  // Shows a conversation (a notification was picked): its network, then its
  // contact once the network's contacts are loaded.
  void open_conversation(const NetworkId& network_id, const PeerId& peer_id);
  // `full` (a network change, an add, a remove, an import) syncs the service
  // and recounts the banner; otherwise only the contacts' status is refreshed.
  void request_contacts(bool full);
  // Refills the contact list and selector from what is loaded (after a
  // search, say); only the rows that changed are edited.
  void contacts_changed();
  // The rows last given to show_contacts.
  const ContactRows& shown_rows() const { return shown_rows_; }
  // The items last given to show_networks.
  const SelectorItems& shown_networks() const { return shown_networks_.shown(); }
  // The list from the book and the probes' latest results. While the first
  // probes of a large book come in, the list is rebuilt at most every
  // kReachShowGap; what comes in between is shown by the next timer tick.
  void reach_changed();

  enum class SendResult { Sent, Nothing, TooLong };
  // The composed text goes out; TooLong leaves everything as it was.
  SendResult send(std::string_view composed);

  // Removes the selected contact off the user-interface thread, and its
  // conversations on every network too when `delete_conversation`.
  void remove_selected_contact(bool delete_conversation = false);

  // ---- the kept conversations ----
  // The shown thread's previous page from disk.
  void show_older();
  // Sends the shown thread's newest undelivered own line again; false when there is none.
  bool retry_undelivered();
  // Deletes the shown thread, on screen and on disk.
  void clear_conversation();
  // Stores what is still queued and closes the database (the process is about to end).
  void close_history();
  // How the database was opened, once it was.
  const std::optional<history::OpenReport>& history_report() const { return history_report_; }
  // Saves a contact off the user-interface thread; `done` (optional) gets
  // the outcome on the user-interface thread, after the refresh was asked.
  void add_contact(contacts::SecureContact contact, std::function<void(const std::string& error)> done = {});

  void on_tick();
  void drain_hub_events();
  // Sends Shutdown to the hub worker (the window is going away).
  void shutdown_hub();
  // Starts no more reachability probes and does not wait for those under
  // way (the window is going away; the process ends without joining them).
  void stop_probes();

  // Runs `job` on the pool and `done` with its result on the user-interface
  // thread, unless the controller has gone by then. When the pool can't take
  // it, `done` gets `fallback` at once.
  template <class R>
  void in_background(std::function<R()> job, std::function<void(R)> done, R fallback) {
    std::weak_ptr<char> alive = alive_;
    auto run = [job = std::move(job), done, alive, post = post_] {
      R result = job();
      post([done, alive, result = std::move(result)]() mutable {
        if (!alive.expired()) done(std::move(result));
      });
    };
    if (!pool_.run(std::move(run))) done(std::move(fallback));
  }

 private:
  void load_identity();
  void identity_loaded(Outcome<crypto::IdentityLoad> loaded);
  void receive(const webhub::ChatIncoming& m);
  void judge_and_file(const webhub::ChatIncoming& m);
  void dispatch(OutgoingMessage m, const std::optional<crypto::PublicKey>& key);
  void start_contacts_job();
  void apply_contacts(ContactsLoad load, bool full);
  void start_poll();
  void apply_poll(PollLoad poll);
  void begin_rediscovery(const std::string& rejected);
  void apply_rediscovery(const StartFacts& found);
  void set_link(ServiceLink link);
  void service_back();
  void restart_hub(const StartFacts& facts);
  void register_with_hub();
  void route(OutgoingMessage m);
  void send_to_hub(OutgoingMessage m);
  void relay_in_background(OutgoingMessage m, bool find_host);
  void handle_hub_event(const webhub::HubEvent& event, bool current);
  void schedule_drain();
  void thread_line_added(const NetworkId& network_id, const PeerId& peer_id);
  void line_filed(const LineAdded& added);
  void show_new_line(const state::ChatThread& thread, const std::string& text, size_t trimmed);
  void show_status();
  void show_thread();
  void show_unread_total();
  void show_contact_rows();
  // The network selector's edits since it was last shown, when there are any.
  void show_networks();
  void notify_unseen(const state::ThreadKey& thread, const LineAdded& added);
  void withdraw_read_notice();
  void update_send_enabled();
  // The kept conversations (controller_history.cpp).
  void open_history();
  void history_opened(history::OpenReport report);
  void store_line(const state::ThreadKey& key, const state::ChatLine& line);
  void apply_stored_unread(std::vector<history::ThreadUnread> counts);
  void load_page(const state::ThreadKey& key, size_t lines);
  void history_shown();
  void set_delivery(const OutgoingMessage& m, history::DeliveryState delivery);
  void forget_conversations(const PeerId& peer_id);
  // True when `m` repeats a line its thread shows (the hub and the poll, a repeated relay).
  bool already_shown(const webhub::ChatIncoming& m, std::string_view message_id) const;

  std::shared_ptr<GuardedClient> client_;
  UiPost post_;
  ControllerView view_;
  ControllerOptions options_;
  WindowState state_;
  ContactRows shown_rows_;
  ShownSelector shown_networks_;
  std::chrono::steady_clock::time_point reach_shown_at_{};
  bool reach_pending_ = false;  // results came in since the list last took them
  JobGate contacts_job_;
  bool contacts_job_full_ = false;
  bool poll_running_ = false;
  bool rediscovering_ = false;
  std::optional<webhub::Sender<webhub::HubCommand>> hub_tx_;
  std::optional<webhub::Receiver<webhub::HubEvent>> hub_rx_;
  // Receivers of workers that were replaced: their direct sends still report.
  std::vector<webhub::Receiver<webhub::HubEvent>> retired_rx_;
  std::string hub_token_;
  MessageNoticeSettings notice_settings_;
  // The total the window title shows; nothing before the first.
  std::optional<size_t> shown_unread_total_;
  // The contact to select when the next full refresh lands (a conversation opened on another network).
  std::optional<PeerId> open_after_refresh_;
  std::optional<crypto::Identity> identity_;
  // The key pair is read off the user-interface thread. Until then, sends to
  // keyed contacts and incoming lines wait here, in order: none goes out
  // plain or is judged without the key.
  bool identity_pending_ = false;
  std::vector<std::function<void()>> after_identity_;
  size_t held_incoming_ = 0;
  // Incoming lines held at most; later ones are judged at once, as without a key pair.
  static constexpr size_t kMaxHeldIncoming = 1000;
  // Message IDs already shown: a replay, or one message by hub and by relay, shows once.
  crypto::ReplayGuard seen_;
  // Lines the thread view still shows above what the thread keeps.
  static constexpr size_t kMaxViewSurplus = 500;
  size_t view_surplus_ = 0;
  std::shared_ptr<std::atomic<bool>> drain_queued_ = std::make_shared<std::atomic<bool>>(false);
  // Posted closures hold a weak copy: once it has expired they do nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // The book as last loaded, in file order; the list is built from it.
  std::vector<contacts::SecureContact> book_;
  // What the probes last reported per contact, so a result that changes
  // nothing costs the user-interface thread nothing. Shared with the probes'
  // threads.
  struct ReachReports {
    std::mutex mutex;
    std::unordered_map<std::string, contacts::Reach> last;
    std::atomic<bool> queued{false};  // a rebuild of the list is posted
  };
  std::shared_ptr<ReachReports> reports_ = std::make_shared<ReachReports>();
  // Its results come from its own threads and are posted; joined (each
  // probe is bounded in time) before the members above go.
  std::unique_ptr<contacts::ProbeScheduler> probes_;
  // The database's thread; its results are posted and dropped once the
  // controller has gone. Threads whose page is being read, so it is asked once.
  std::unique_ptr<history::HistoryWorker> history_;
  std::optional<history::OpenReport> history_report_;
  std::set<state::ThreadKey> loading_;
  // Bumped by every deletion: a page read before it is not shown.
  uint64_t history_epoch_ = 0;
  std::optional<state::ThreadKey> marked_read_;
  // Tags of the notifications out for conversations not yet read.
  std::set<std::string> notified_;
  JobPool pool_;  // last: its workers are joined before anything above goes
};

}  // namespace korvane::secure_chat::window
