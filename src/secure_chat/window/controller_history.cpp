// The controller's side of the kept conversations: every line goes to the
// database's own thread, a thread opens on its newest page, unread counts and
// delivery states are written through, and nothing here waits on the disk.
#include "secure_chat/window/controller.h"
#include "secure_chat/window/history_view.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/webhub/hub_wire.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

namespace {

template <class F, class... Args>
void call(const F& f, Args&&... args) {
  if (f) f(std::forward<Args>(args)...);
}

std::optional<state::ThreadKey> shown_thread_key(const WindowState& s) {
  const auto network = s.selected_network_key();
  const auto contact = s.selected_contact();
  if (!network || !contact) return std::nullopt;
  return state::thread_key(*network, contact->contact.peer_id);
}

constexpr char kTitle[] = "Secure Chat";

}  // namespace

void Controller::open_history() {
  if (options_.history_path.empty() || history_) return;
  std::weak_ptr<char> alive = alive_;
  // The database's results run on the user-interface thread while the controller lives.
  auto post = [post = post_, alive](std::function<void()> fn) {
    post([alive, fn = std::move(fn)] {
      if (!alive.expired()) fn();
    });
  };
  history_ = history::HistoryWorker::start(options_.history_path, std::move(post),
                                           [this](history::OpenReport report) { history_opened(std::move(report)); });
  if (!history_) {
    call(view_.show_msg, kTitle, "Conversations are not kept this session: the history could not be started");
    return;
  }
  history_->unread_counts([this](std::optional<std::vector<history::ThreadUnread>> counts) {
    if (counts) apply_stored_unread(std::move(*counts));
  });
}

void Controller::history_opened(history::OpenReport report) {
  using Outcome = history::OpenReport::Outcome;
  if (report.outcome == Outcome::Replaced && report.found_in_use) {
    call(view_.show_msg, kTitle,
         "The conversations file was found damaged (" + report.reason + ") and was moved to " + report.set_aside_to +
             ", with the lines kept so far. A new one was started for what follows; nothing was deleted.");
  } else if (report.outcome == Outcome::Replaced) {
    call(view_.show_msg, kTitle,
         "The conversations file could not be read (" + report.reason + ") and was moved to " + report.set_aside_to +
             ". A new one was started; nothing was deleted.");
  } else if (report.outcome == Outcome::InMemory) {
    std::string text = "Conversations are not kept this session: " + report.path + " could not be used (" +
                       report.reason + ")";
    if (!report.set_aside_to.empty()) text += "; the unreadable file was moved to " + report.set_aside_to;
    call(view_.show_msg, kTitle, text);
  }
  history_report_ = std::move(report);
}

void Controller::close_history() { history_.reset(); }

void Controller::store_line(const state::ThreadKey& key, const state::ChatLine& line) {
  if (!history_) return;
  const bool unread = !shows_thread_of(state_, key.first, key.second);
  history::NewLine stored = stored_form(key, line, unread);
  const auto policy = stored.direction == history::Direction::Incoming ? history::DuplicatePolicy::Skip
                                                                       : history::DuplicatePolicy::Keep;
  history_->append(std::move(stored), policy);
}

// Counts read at start join those of lines filed since (those came after the
// read was queued, so they are not in it).
void Controller::apply_stored_unread(std::vector<history::ThreadUnread> counts) {
  if (counts.empty()) return;
  for (const auto& c : counts) {
    const state::ThreadKey key = state::thread_key(c.thread.network_id, c.thread.peer_id);
    if (c.count <= 0) continue;
    if (shows_thread_of(state_, key.first, key.second)) {
      history_->mark_read(c.thread);
      continue;
    }
    const auto count = static_cast<size_t>(c.count);
    state_.session.thread(key.first, key.second).unread += count;
    if (key.first != state_.session.shown_network || !state_.selected_network_id()) {
      state_.session.network_unread[key.first] += count;
    }
  }
  show_networks();
  contacts_changed();
  show_unread_total();
}

// The thread on screen was seen; it opens on its newest page from disk.
void Controller::history_shown() {
  show_unread_total();
  if (!history_) return;
  const auto key = shown_thread_key(state_);
  if (!key) {
    marked_read_.reset();
    return;
  }
  if (marked_read_ != key) {
    history_->mark_read(history_key(*key));
    marked_read_ = key;
  }
  const state::ChatThread* thread = state_.session.find_thread(key->first, key->second);
  if (thread == nullptr || !thread->stored) load_page(*key, kHistoryPageLines);
}

void Controller::load_page(const state::ThreadKey& key, size_t lines) {
  if (!history_ || loading_.contains(key)) return;
  loading_.insert(key);
  const uint64_t asked_at = state_.session.thread(key.first, key.second).appended;
  const uint64_t epoch = history_epoch_;
  history_->newest(history_key(key), lines,
                   [this, key, lines, asked_at, epoch](std::optional<std::vector<history::StoredLine>> rows) {
                     loading_.erase(key);
                     const bool shown = shows_thread_of(state_, key.first, key.second);
                     if (epoch != history_epoch_) {
                       // Deleted since it was read: read it again when it is shown.
                       if (shown) show_thread();
                       return;
                     }
                     auto it = state_.session.threads.find(key);
                     if (it == state_.session.threads.end()) return;
                     if (!rows) {
                       it->second.stored = true;  // unreadable now: what the thread holds stays
                       return;
                     }
                     std::vector<state::ChatLine> page;
                     page.reserve(rows->size());
                     for (const auto& row : *rows) page.push_back(shown_form(state_, row));
                     merge_page(it->second, std::move(page), asked_at, rows->size() >= lines);
                     if (shown) show_thread();
                   });
}

void Controller::show_older() {
  const auto key = shown_thread_key(state_);
  if (!key || !history_) return;
  const state::ChatThread* thread = state_.session.find_thread(key->first, key->second);
  if (thread == nullptr || !thread->stored || !thread->more_stored) return;
  // The page read again, one page longer: lines that came in meanwhile stay.
  load_page(*key, thread->lines.size() + kHistoryPageLines);
}

bool Controller::retry_undelivered() {
  const auto network = state_.selected_network_key();
  const auto contact = state_.selected_contact();
  if (!network || !contact) return false;
  const state::ChatThread* thread = state_.session.find_thread(*network, contact->contact.peer_id);
  const state::ChatLine* line = thread == nullptr ? nullptr : last_undelivered(*thread);
  if (line == nullptr) return false;
  const auto& c = contact->contact;
  OutgoingMessage m{state_.next_message_id++,
                    *network,
                    c.peer_id,
                    c.ip,
                    state_.facts.self_address,
                    state_.facts.display_name,
                    line->text,
                    send_ports(c.port),
                    webhub::now_ms(),
                    line->text,
                    line->message_id};
  set_delivery(m, history::DeliveryState::Sending);
  // As a first send: to a keyed contact it waits for the key pair, and never goes plain.
  const auto key = contact_key(state_, m.peer_id);
  if (key && identity_pending_) {
    after_identity_.push_back([this, m = std::move(m), key]() mutable { dispatch(std::move(m), key); });
  } else {
    dispatch(std::move(m), key);
  }
  return true;
}

// The line shows its new state at once; the database follows on its thread.
void Controller::set_delivery(const OutgoingMessage& m, history::DeliveryState delivery) {
  if (m.line_id.empty()) return;
  const std::string words(delivery_words(delivery));
  const state::ThreadKey key = state::thread_key(m.network_id, m.peer_id);
  bool changed = false;
  if (auto it = state_.session.threads.find(key); it != state_.session.threads.end()) {
    auto& lines = it->second.lines;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->from != "me" || line->message_id != m.line_id) continue;
      if (line->status == words) return;
      line->status = words;
      changed = true;
      break;
    }
  }
  if (history_) history_->set_state_by_message_id(history_key(key), m.line_id, delivery);
  if (changed && shows_thread_of(state_, key.first, key.second)) show_thread();
}

void Controller::clear_conversation() {
  const auto key = shown_thread_key(state_);
  if (!key) return;
  ++history_epoch_;
  loading_.erase(*key);
  state_.session.threads.erase(*key);
  if (history_) {
    history_->submit([thread = history_key(*key)](history::HistoryStore& store) { store.delete_thread(thread); });
  }
  show_thread();
}

void Controller::forget_conversations(const PeerId& peer) {
  ++history_epoch_;
  for (auto it = state_.session.threads.begin(); it != state_.session.threads.end();) {
    if (it->first.second != peer) {
      ++it;
      continue;
    }
    // Its unread lines no longer count for its network either.
    if (auto n = state_.session.network_unread.find(it->first.first); n != state_.session.network_unread.end()) {
      n->second -= std::min(n->second, it->second.unread);
      if (n->second == 0) state_.session.network_unread.erase(n);
    }
    loading_.erase(it->first);
    it = state_.session.threads.erase(it);
  }
  if (history_) history_->submit([peer](history::HistoryStore& store) { store.delete_contact(peer); });
  show_networks();
  show_unread_total();
}

bool Controller::already_shown(const webhub::ChatIncoming& m, std::string_view message_id) const {
  const auto [network, sender] = incoming_thread(state_, m);
  const state::ChatThread* thread = state_.session.find_thread(network, sender);
  if (thread == nullptr) return false;
  state::ChatLine probe;
  probe.from = sender.str();
  probe.at_ms = m.at;
  probe.text = m.body;
  probe.message_id = message_id;
  return repeats_recent_line(*thread, probe);
}

}  // namespace korvane::secure_chat::window
