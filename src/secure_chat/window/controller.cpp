#include "secure_chat/window/controller.h"

#include <algorithm>
#include <charconv>

#include "secure_chat/crypto/received.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/display_text.h"
#include "secure_chat/window/history_view.h"
#include "secure_chat/webhub/hub_wire.h"
#include "util/app_paths.h"
#include "util/files.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

namespace {

using Clock = std::chrono::steady_clock;
using webhub::HubCommand;
using webhub::HubEvent;

// A plain line from a keyless peer looks as it always did (the thread header
// says the talk is not encrypted); the other states are spelt out on the line.
std::string line_words(crypto::LineTrust trust) {
  return trust == crypto::LineTrust::NotEncrypted ? std::string() : crypto::trust_words(trust);
}

// The book in list order with what the probes know so far.
std::vector<contacts::ContactView> list_views(const std::vector<contacts::SecureContact>& book,
                                              const contacts::ReachSnapshot& states) {
  std::vector<contacts::ContactView> out;
  out.reserve(book.size());
  for (auto& c : contacts::order_for_list(book, states)) {
    out.push_back({std::move(c.contact), c.reach == contacts::Reach::online, c.reach != contacts::Reach::unknown});
  }
  return out;
}

template <class F, class... Args>
void call(const F& f, Args&&... args) {
  if (f) f(std::forward<Args>(args)...);
}

}  // namespace

int64_t ControllerOptions::send_wait_limit_ms() {
  const auto text = env_text("KORVANE_CHAT_SEND_WAIT_S");
  if (!text) return kSendWaitLimitMs;
  const std::string digits = trim_text(*text);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || seconds < 0 ||
      seconds > kSendWaitLimitMs / 1000) {
    return kSendWaitLimitMs;
  }
  return seconds * 1000;
}

Controller::Controller(std::shared_ptr<GuardedClient> client, UiPost post, ControllerView view,
                       ControllerOptions options)
    : client_(std::move(client)),
      post_(std::move(post)),
      view_(std::move(view)),
      options_(std::move(options)),
      pool_(options_.workers) {
  state_.line_tag = new_line_tag();
  state_.session.on_append = [this](const state::ThreadKey& key, const state::ChatLine& line) {
    store_line(key, line);
  };
  auto client_copy = [client = client_] { return client->snapshot(); };
  // Results arrive one by one on the probes' threads. Only a change reaches
  // the user-interface thread, and a burst of changes costs it one rebuild
  // of the list.
  std::weak_ptr<char> alive = alive_;
  auto on_result = [this, alive, reports = reports_, post = post_](const contacts::ProbeResult& result) {
    {
      std::lock_guard lock(reports->mutex);
      auto [it, added] = reports->last.try_emplace(result.target.peer_id, result.reach);
      if (!added && it->second == result.reach) return;
      it->second = result.reach;
    }
    if (reports->queued.exchange(true)) return;
    post([this, alive, reports] {
      reports->queued.store(false);
      if (!alive.expired()) reach_changed();
    });
  };
  probes_ = std::make_unique<contacts::ProbeScheduler>(contacts::service_probe(std::move(client_copy)),
                                                       std::move(on_result), options_.probe_budget);
}

Controller::~Controller() {
  // What the database still posts finds the controller gone.
  alive_.reset();
  close_history();
  shutdown_hub();
  stop_probes();
  probes_.reset();
}

void Controller::stop_probes() {
  if (probes_) probes_->stop();
}

void Controller::start(const StartFacts& start) {
  load_identity();
  open_history();
  notice_settings_ = read_message_notice_settings(options_.notice_settings_path.empty()
                                                      ? APPLICATION_HOME + "/" + kNoticeSettingsName
                                                      : options_.notice_settings_path);
  state_.facts = start.facts;
  state_.local_webhub_reachable = start.local_webhub_reachable;
  restart_hub(start);
}

// ---- the chat key pair ----

// A small file read, off the user-interface thread. Without a key pair the
// window still chats with keyless contacts, in the plain format only, and says so.
void Controller::load_identity() {
  const std::string path = options_.identity_path.empty() ? crypto::identity_path() : options_.identity_path;
  using Load = std::shared_ptr<Outcome<crypto::IdentityLoad>>;
  identity_pending_ = true;
  in_background<Load>(
      [path] { return std::make_shared<Outcome<crypto::IdentityLoad>>(crypto::load_or_create_identity(path)); },
      [this](Load loaded) { identity_loaded(std::move(*loaded)); },
      std::make_shared<Outcome<crypto::IdentityLoad>>(
          Outcome<crypto::IdentityLoad>::failure("no thread available to read it")));
}

void Controller::identity_loaded(Outcome<crypto::IdentityLoad> loaded) {
  identity_pending_ = false;
  if (!loaded) {
    call(view_.show_msg, "Secure Chat",
         "Messages go out unencrypted: this computer's chat key could not be made (" + loaded.error() + ")");
  } else {
    identity_.emplace(std::move(loaded.value().identity));
    if (loaded.value().set_aside) {
      call(view_.show_msg, "Secure Chat",
           "Your chat key file could not be read and was moved to " + *loaded.value().set_aside +
               ". A new key was made: your contacts will see that your key changed.");
    }
  }
  held_incoming_ = 0;
  for (auto& fn : std::exchange(after_identity_, {})) fn();
}

void Controller::when_identity_ready(std::function<void()> fn) {
  if (identity_pending_) {
    after_identity_.push_back(std::move(fn));
  } else {
    fn();
  }
}

void Controller::receive(const webhub::ChatIncoming& m) {
  if (identity_pending_ && held_incoming_ < kMaxHeldIncoming) {
    ++held_incoming_;
    after_identity_.push_back([this, m] { judge_and_file(m); });
    return;
  }
  judge_and_file(m);
}

// Every incoming message is judged against the stored key of the contact it
// claims before it is filed: a line never reads as verified unless it opened
// with that key, and a message already shown is dropped.
void Controller::judge_and_file(const webhub::ChatIncoming& m) {
  const auto key = contact_key(state_, m.sender_id);
  const std::string unverified = crypto::trust_words(crypto::LineTrust::Unverified);
  if (!identity_) {
    // Nothing opens without our key: a keyed contact's lines can't be checked.
    if (crypto::is_sealed_body(m.body)) {
      line_filed(add_sender_notice(state_, m, kSealedKeyMissingNotice, unverified));
      return;
    }
    if (already_shown(m, {})) return;
    const LineAdded added =
        file_chat_message(state_, m, line_words(key ? crypto::LineTrust::Unverified : crypto::LineTrust::NotEncrypted));
    line_filed(added);
    notify_unseen(incoming_thread(state_, m), added);
    return;
  }
  const auto line = crypto::classify_received(*identity_, state_.facts.self_address, key,
                                              {m.sender_id, m.network_id, m.body, m.at}, seen_);
  if (line.duplicate) return;
  if (line.sealed_without_key) {
    line_filed(add_sender_notice(state_, m, line.text, unverified));
    return;
  }
  webhub::ChatIncoming shown = m;
  shown.body = line.text;
  shown.at = line.at;
  if (already_shown(shown, line.message_id)) return;
  const LineAdded added = file_chat_message(state_, shown, line_words(line.trust), line.message_id);
  line_filed(added);
  notify_unseen(incoming_thread(state_, shown), added);
}

void Controller::notify_unseen(const state::ThreadKey& thread, const LineAdded& added) {
  if (!view_.notify_message) return;
  const auto notice = message_notice(state_, thread, added, notice_settings_);
  if (!notice) return;
  view_.notify_message(*notice);
  notified_.insert(notice->tag);
}

// The conversation on screen in the focused window counts as read: its
// notification has nothing left to tell.
void Controller::withdraw_read_notice() {
  if (notified_.empty() || !state_.focused) return;
  const auto network = state_.selected_network_id();
  const auto contact = state_.selected_contact();
  if (!network || !contact) return;
  const auto it = notified_.find(notice_tag(state::thread_key(*network, contact->contact.peer_id)));
  if (it == notified_.end()) return;
  call(view_.withdraw_notice, *it);
  notified_.erase(it);
}

// A message to a keyed contact goes out sealed, or not at all.
void Controller::dispatch(OutgoingMessage m, const std::optional<crypto::PublicKey>& key) {
  if (key) {
    auto body = identity_ ? crypto::outgoing_body(*identity_, key, {m.text, m.sender_id, m.peer_id, m.network_id},
                                                  m.composed_ms)
                          : Outcome<std::string>::failure("no chat key");
    if (!body) {
      state_.unconfirmed.erase(m.id);
      line_filed(add_line_notice(state_, m, kNotSealedNotice, webhub::now_ms()));
      set_delivery(m, history::DeliveryState::NotDelivered);
      return;
    }
    m.body = std::move(body.value());
  }
  route(std::move(m));
}

// ---- the hub worker ----

void Controller::restart_hub(const StartFacts& facts) {
  shutdown_hub();
  hub_tx_.reset();
  if (hub_rx_) retired_rx_.push_back(std::move(*hub_rx_));
  hub_rx_.reset();
  state_.session.webhub_connected = false;
  state_.hub_available = false;
  hub_token_ = facts.token;
  if (!facts.hub_answers || !options_.spawn_hub) return;
  auto channels = options_.spawn_hub(facts.token, facts.webhub_host, facts.webhub_port);
  if (!channels) return;
  hub_tx_ = std::move(channels->commands);
  hub_rx_ = std::move(channels->events);
  state_.hub_available = true;
  // Events reach the window as soon as they are queued, not on the next tick.
  auto queued = drain_queued_;
  std::weak_ptr<char> alive = alive_;
  auto post = post_;
  auto drain = [this, queued, alive] {
    queued->store(false);
    if (!alive.expired()) drain_hub_events();
  };
  hub_rx_->set_on_send([queued, post, drain] {
    if (!queued->exchange(true)) post(drain);
  });
}

void Controller::shutdown_hub() {
  if (hub_tx_) hub_tx_->send({HubCommand::Shutdown{}});
}

void Controller::register_with_hub() {
  const auto network = state_.selected_network_id();
  if (!network || !hub_tx_) return;
  hub_tx_->send({HubCommand::Register{state_.facts.self_address.str(), NetworkId(*network).str()}});
}

void Controller::schedule_drain() {
  if (drain_queued_->exchange(true)) return;
  std::weak_ptr<char> alive = alive_;
  post_([this, queued = drain_queued_, alive] {
    queued->store(false);
    if (!alive.expired()) drain_hub_events();
  });
}

// A few events per turn, then the main loop gets control back: a flood
// can't freeze the window, it only takes more turns.
void Controller::drain_hub_events() {
  const auto deadline = Clock::now() + options_.hub_drain_budget;
  size_t handled = 0;
  const auto budget_left = [&] { return handled < options_.hub_events_per_turn && Clock::now() < deadline; };
  for (size_t i = 0; i < retired_rx_.size();) {
    while (budget_left()) {
      auto event = retired_rx_[i].try_receive();
      if (!event) break;
      handle_hub_event(*event, false);
      ++handled;
    }
    if (retired_rx_[i].finished()) {
      retired_rx_.erase(retired_rx_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  while (hub_rx_ && budget_left()) {
    auto event = hub_rx_->try_receive();
    if (!event) return;
    handle_hub_event(*event, true);
    ++handled;
  }
  if (!budget_left()) schedule_drain();
}

// `current` is false for a replaced worker: its connection state no longer
// matters, but what it received or delivered does.
void Controller::handle_hub_event(const HubEvent& event, bool current) {
  using E = HubEvent;
  if (std::holds_alternative<E::Connected>(event.value)) {
    if (!current) return;
    state_.session.webhub_connected = true;
    register_with_hub();
    start_poll();
    update_send_enabled();
    show_status();
  } else if (std::holds_alternative<E::Disconnected>(event.value)) {
    if (!current) return;
    state_.session.webhub_connected = false;
    update_send_enabled();
    show_status();
  } else if (const auto* chat = std::get_if<E::Chat>(&event.value)) {
    receive(chat->message);
  } else if (const auto* d = std::get_if<E::Delivered>(&event.value)) {
    if (d->delivered && d->message_id) {
      if (auto it = state_.unconfirmed.find(*d->message_id); it != state_.unconfirmed.end()) {
        set_delivery(it->second, history::DeliveryState::Delivered);
      }
    }
    if (auto failed = take_delivery_result(state_, *d)) relay_in_background(std::move(*failed), false);
  }
}

// ---- the contacts refresh ----

void Controller::request_contacts(bool full) {
  // A status refresh asked while any refresh runs adds nothing: the running
  // one brings the status too, and asking again must not delay it.
  if (!full && contacts_job_.running()) return;
  if (full) contacts_job_full_ = true;
  if (contacts_job_.ask()) start_contacts_job();
}

void Controller::start_contacts_job() {
  const bool full = std::exchange(contacts_job_full_, false);
  const auto network = state_.selected_network_id();
  auto client = client_;
  in_background<ContactsLoad>([client, network, full] { return load_contacts(*client, network, full); },
                              [this, full](ContactsLoad load) {
                                // Every finished refresh is shown, then a newer ask runs.
                                const auto finish = contacts_job_.finish_applying();
                                apply_contacts(std::move(load), full);
                                if (finish.rerun) start_contacts_job();
                              },
                              ContactsLoad{book_, state_.facts, state_.banner});
}

void Controller::apply_contacts(ContactsLoad load, bool full) {
  book_ = std::move(load.book);
  {
    // New or changed contacts start unknown: their first result is a change
    // again, whatever was reported before.
    std::lock_guard lock(reports_->mutex);
    reports_->last.clear();
  }
  // The states from before this book's probes start: each result that
  // follows reaches the list through reach_changed, none slips in unseen.
  state_.set_contacts(list_views(book_, probes_->update_book(book_)));
  // The list now holds every result so far: the next ones wait their turn.
  reach_shown_at_ = std::chrono::steady_clock::now();
  reach_pending_ = false;
  state_.facts = load.facts;
  if (full) {
    state_.banner = load.banner;
    state_.selected_peer = std::exchange(open_after_refresh_, std::nullopt);
    register_with_hub();
    call(view_.show_banner, network_banner_text(state_));
  }
  show_status();
  contacts_changed();
}

// Only the rows that differ from what the list shows are sent.
void Controller::show_contact_rows() {
  ContactRows next = contact_rows(state_);
  const std::vector<RowEdit> edits = row_edits(shown_rows_, next);
  shown_rows_ = std::move(next);
  call(view_.show_contacts, ContactListUpdate{shown_rows_, edits});
}

void Controller::reach_changed() {
  // Each rebuild of a book of thousands costs tens of milliseconds; results
  // coming in a steady stream would otherwise keep the window busy.
  const auto now = std::chrono::steady_clock::now();
  if (now - reach_shown_at_ < kReachShowGap) {
    reach_pending_ = true;
    return;
  }
  reach_pending_ = false;
  reach_shown_at_ = now;
  state_.set_contacts(list_views(book_, probes_->snapshot()));
  contacts_changed();
}

void Controller::contacts_changed() {
  show_contact_rows();
  show_thread();
  update_send_enabled();
  show_unread_total();
}

void Controller::show_networks() {
  const int selected_before = shown_networks_.shown().selected;
  const std::vector<RowEdit> edits = shown_networks_.update(network_items(state_));
  if (edits.empty() && shown_networks_.shown().selected == selected_before) return;
  call(view_.show_networks, SelectorUpdate{shown_networks_.shown(), edits});
}

void Controller::refill_networks() {
  apply_networks(state_, state::network_choices(client_->snapshot()));
  show_networks();
  request_contacts(true);
}

void Controller::select_network(int index) {
  window::select_network(state_, index);
  shown_networks_.selected(index);
  show_networks();  // the network now on screen loses its unread mark
  show_thread();
  request_contacts(true);
  show_unread_total();
}

void Controller::select_contact(int index) {
  select_contact_at(state_, index);
  show_thread();
  update_send_enabled();
  show_unread_total();
}

// Gaining the focus reads the thread on screen: its marks go.
void Controller::set_focused(bool focused) {
  if (state_.focused == focused) return;
  const size_t unread_before = unread_total(state_), marked_networks = state_.session.network_unread.size();
  window::set_focused(state_, focused);
  withdraw_read_notice();
  if (unread_total(state_) == unread_before && state_.session.network_unread.size() == marked_networks) return;
  show_networks();
  show_contact_rows();
  show_unread_total();
}

void Controller::open_conversation(const NetworkId& network_id, const PeerId& peer_id) {
  int index = -1;
  for (size_t i = 0; i < state_.networks.size(); ++i) {
    if (network_id.is(state_.networks[i].first)) index = static_cast<int>(i);
  }
  if (index < 0) return;  // no longer joined
  if (index != state_.selected_network) {
    // The refresh the network change starts clears the selection: the
    // contact is chosen once it lands.
    open_after_refresh_ = peer_id;
    window::select_network(state_, index);
    show_networks();
    show_thread();
    request_contacts(true);
    show_unread_total();
    return;
  }
  // A sender who is not a listed contact has no conversation to show: the
  // selection stays.
  const auto listed = state_.filtered_contacts();
  if (std::none_of(listed.begin(), listed.end(), [&](const ContactView& c) { return c.contact.peer_id == peer_id; })) {
    return;
  }
  state_.selected_peer = peer_id;
  contacts_changed();
}

void Controller::set_search(std::string text) {
  state_.search = std::move(text);
  contacts_changed();
}

void Controller::remove_selected_contact(bool delete_conversation) {
  const auto contact = state_.selected_contact();
  if (!contact) {
    call(view_.show_error, "Remove Contact", "Select a contact first");
    return;
  }
  const PeerId peer = contact->contact.peer_id;
  const std::string done_text = "Removed " + display_name(contact->contact.name) + " (" + display_line(peer.str()) +
                                ")";
  in_background<std::string>([peer] { return contacts::remove_contact(peer).error(); },
                             [this, done_text, peer, delete_conversation](std::string error) {
                               if (!error.empty()) {
                                 call(view_.show_error, "Remove Contact", error);
                                 return;
                               }
                               if (delete_conversation) forget_conversations(peer);
                               request_contacts(true);
                               call(view_.show_msg, "Remove Contact", done_text);
                             },
                             "Could not start saving the contacts");
}

void Controller::add_contact(contacts::SecureContact contact, std::function<void(const std::string&)> done) {
  in_background<std::string>(
      [contact = std::move(contact)]() mutable { return contacts::add_contact(std::move(contact)).error(); },
      [this, done = std::move(done)](std::string error) {
        if (error.empty()) request_contacts(true);
        call(done, error);
      },
      "Could not start saving the contacts");
}

// ---- the poll and the service's state ----

void Controller::start_poll() {
  if (poll_running_ || rediscovering_) return;
  poll_running_ = true;
  auto client = client_;
  const PeerId self = state_.facts.self_address;
  const bool resync = state_.link != ServiceLink::Online;
  // Every poll's result is filed: the service hands each message out once.
  in_background<PollLoad>([client, self, resync] { return poll_service(*client, self, resync); },
                          [this](PollLoad poll) {
                            poll_running_ = false;
                            apply_poll(std::move(poll));
                          },
                          PollLoad{});
}

void Controller::apply_poll(PollLoad poll) {
  for (const auto& m : poll.messages) receive(m);
  if (rediscovering_) return;  // its outcome decides the state
  switch (poll.answer) {
    case ServiceAnswer::Rejected:
      begin_rediscovery(poll.token);
      return;
    case ServiceAnswer::Unreachable:
      set_link(ServiceLink::Unreachable);
      return;
    case ServiceAnswer::Answered:
      break;
  }
  // A resync after an outage may have found a new token: the hub needs it too.
  if (!poll.token.empty() && poll.token != hub_token_) {
    begin_rediscovery({});
    return;
  }
  if (state_.link != ServiceLink::Online) service_back();
}

void Controller::begin_rediscovery(const std::string& rejected) {
  if (rediscovering_) return;
  rediscovering_ = true;
  if (!rejected.empty()) set_link(ServiceLink::Rediscovering);
  auto client = client_;
  in_background<StartFacts>([client, rejected] { return rediscover_service(*client, rejected); },
                            [this](StartFacts found) {
                              rediscovering_ = false;
                              apply_rediscovery(found);
                            },
                            StartFacts{});
}

void Controller::apply_rediscovery(const StartFacts& found) {
  if (!found.facts.connected) {
    // Not back yet: the polls keep looking, with a sync each time.
    set_link(ServiceLink::Unreachable);
    return;
  }
  state_.facts = found.facts;
  state_.local_webhub_reachable = found.local_webhub_reachable;
  restart_hub(found);
  service_back();
}

void Controller::service_back() {
  state_.link = ServiceLink::Online;
  show_status();
  update_send_enabled();
  request_contacts(false);
  for (auto& m : take_waiting(state_)) route(std::move(m));
}

void Controller::set_link(ServiceLink link) {
  if (state_.link == link) return;
  state_.link = link;
  show_status();
}

// ---- sending ----

Controller::SendResult Controller::send(std::string_view composed) {
  if (!message_fits(composed)) return SendResult::TooLong;
  auto m = begin_send(state_, composed, webhub::now_ms());
  if (!m) return SendResult::Nothing;
  thread_line_added(m->network_id, m->peer_id);
  // The key as it is now: the contact was keyed when the user wrote to it.
  const auto key = contact_key(state_, m->peer_id);
  if (key && identity_pending_) {
    after_identity_.push_back([this, m = std::move(*m), key]() mutable { dispatch(std::move(m), key); });
  } else {
    dispatch(std::move(*m), key);
  }
  return SendResult::Sent;
}

void Controller::route(OutgoingMessage m) {
  state_.unconfirmed.erase(m.id);
  if (state_.link != ServiceLink::Online) {
    const OutgoingMessage held = m;
    hold_for_service(state_, std::move(m), webhub::now_ms());
    thread_line_added(held.network_id, held.peer_id);
    set_delivery(held, history::DeliveryState::WaitingForService);
    return;
  }
  set_delivery(m, history::DeliveryState::Sending);
  if (state_.hub_available) {
    state_.unconfirmed.emplace(m.id, m);
    send_to_hub(std::move(m));
  } else {
    relay_in_background(std::move(m), true);
  }
}

void Controller::send_to_hub(OutgoingMessage m) {
  auto client = client_;
  const std::string stored_ip = m.host;
  in_background<std::string>(
      [client, m] { return chat_host(*client, m.peer_id, m.host); },
      [this, m](std::string host) mutable {
        m.host = std::move(host);
        if (auto it = state_.unconfirmed.find(m.id); it != state_.unconfirmed.end()) it->second.host = m.host;
        const bool sent = hub_tx_ && hub_tx_->send({HubCommand::SendChat{m.host, m.ports, m.network_id, m.sender_id,
                                                                         m.peer_id, m.sender_name, m.body, m.id}});
        // A worker that has gone can't report: relay now rather than never.
        if (!sent) {
          state_.unconfirmed.erase(m.id);
          relay_in_background(m, false);
        }
      },
      stored_ip);
}

// A failure leaves a notice in that contact's thread naming the real cause;
// a message the own service could not take waits for it instead.
void Controller::relay_in_background(OutgoingMessage m, bool find_host) {
  auto client = client_;
  in_background<RelayOutcome>([client, m, find_host] { return relay_with_cause(*client, m, find_host); },
                              [this, m](RelayOutcome outcome) mutable {
                                if (outcome == RelayOutcome::Delivered) {
                                  set_delivery(m, history::DeliveryState::Relayed);
                                  return;
                                }
                                if (outcome == RelayOutcome::ServiceUnreachable) {
                                  set_link(ServiceLink::Unreachable);
                                  route(std::move(m));
                                  return;
                                }
                                line_filed(add_relay_failure(state_, m, webhub::now_ms()));
                                set_delivery(m, history::DeliveryState::NotDelivered);
                              },
                              RelayOutcome::Failed);
}

// ---- the timer ----

void Controller::on_tick() {
  if (reach_pending_) reach_changed();
  const TickPlan plan = tick(state_);
  if (plan.poll) start_poll();
  // The status refresh is the probes' own: they come back to each contact
  // at their interval, and each result updates the list as it arrives.
  for (const auto& m : expire_waiting(state_, webhub::now_ms(), options_.send_wait_ms)) {
    thread_line_added(m.network_id, m.peer_id);
    set_delivery(m, history::DeliveryState::NotDelivered);
  }
  drain_hub_events();
}

// ---- the view ----

// The thread view grows by the new line instead of being set anew, so a
// line costs the same however long the thread is.
void Controller::thread_line_added(const NetworkId& network_id, const PeerId& peer_id) {
  if (!shows_thread_of(state_, network_id, peer_id)) return;
  const auto* thread = state_.session.find_thread(network_id, peer_id);
  if (thread == nullptr) return show_thread();
  // A full thread dropped its oldest line to take this one.
  const size_t trimmed = thread->lines.size() >= state::kMaxThreadLines && thread->dropped > 0 ? 1 : 0;
  show_new_line(*thread, state::format_line(thread->lines.back()), trimmed);
}

// An incoming line or notice was filed: the view grows by it when it is on
// screen, and the selectors' unread marks follow.
void Controller::line_filed(const LineAdded& added) {
  if (added.networks_marked) show_networks();
  // The thread on screen grows by the line below: only the selector's mark changes.
  if (added.contacts_marked && added.shown) show_contact_rows();
  if (added.contacts_marked && !added.shown) contacts_changed();
  show_unread_total();
  if (!added.shown) return;
  const auto network = state_.selected_network_key();
  const auto contact = state_.selected_contact();
  const auto* thread = network && contact ? state_.session.find_thread(*network, contact->contact.peer_id) : nullptr;
  if (thread == nullptr) return show_thread();
  show_new_line(*thread, added.shown_text, added.trimmed);
}

// The thread view grows by the new line instead of being set anew, so a line
// costs the same however long the thread is. The first line replaces the
// empty thread's placeholder, and the first trim brings the dropped-lines
// note. Once the thread is full, each new line drops one from the top of the
// thread but not from the view: the view is set anew only after a few hundred
// such lines, so a flood into a full thread stays cheap.
void Controller::show_new_line(const state::ChatThread& thread, const std::string& text, size_t trimmed) {
  const bool first_trim = trimmed > 0 && thread.dropped == trimmed;
  view_surplus_ += trimmed;
  if (thread.lines.size() <= 1 || first_trim || view_surplus_ > kMaxViewSurplus || !view_.append_thread) {
    show_thread();
    return;
  }
  view_.append_thread(text);
}

void Controller::show_status() { call(view_.show_status, core_status_text(state_)); }
void Controller::show_thread() {
  history_shown();
  withdraw_read_notice();
  view_surplus_ = 0;
  call(view_.show_thread, thread_view_text(state_));
}
void Controller::show_unread_total() {
  const size_t total = unread_total(state_);
  if (shown_unread_total_ == total) return;
  shown_unread_total_ = total;
  call(view_.show_unread_total, total);
}

void Controller::update_send_enabled() { call(view_.set_send_enabled, send_enabled(state_)); }

}  // namespace korvane::secure_chat::window
