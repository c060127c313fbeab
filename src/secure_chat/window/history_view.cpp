#include "secure_chat/window/history_view.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "secure_chat/state/chat_text.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

namespace {

using history::DeliveryState;

struct StateWords {
  DeliveryState state;
  const char* words;
};

constexpr StateWords kStateWords[] = {
    {DeliveryState::Sending, kSendingWords},           {DeliveryState::Delivered, kDeliveredWords},
    {DeliveryState::Relayed, kRelayedWords},           {DeliveryState::NotDelivered, kNotDeliveredWords},
    {DeliveryState::WaitingForService, kWaitingWords},
};

// How far back a repeat is looked for: the hub and the poll bring the same
// message within seconds, so it is among the newest lines.
constexpr size_t kRepeatWindow = 64;

bool own(const state::ChatLine& line) { return line.from == "me"; }
bool notice(const state::ChatLine& line) { return line.from == "system" && line.label == "system"; }

history::Direction direction_of(const state::ChatLine& line) {
  if (own(line)) return history::Direction::Outgoing;
  if (notice(line)) return history::Direction::Notice;
  return history::Direction::Incoming;
}

const ContactView* contact_named(const WindowState& s, const PeerId& peer_id) {
  for (const ContactView& c : s.contacts) {
    if (c.contact.peer_id == peer_id) return &c;
  }
  return nullptr;
}

}  // namespace

std::string_view delivery_words(DeliveryState state) {
  for (const auto& [s, words] : kStateWords) {
    if (s == state) return words;
  }
  return {};
}

std::optional<DeliveryState> delivery_from_words(std::string_view words) {
  for (const auto& [s, w] : kStateWords) {
    if (words == w) return s;
  }
  return std::nullopt;
}

history::ThreadKey history_key(const state::ThreadKey& key) { return {key.first, key.second}; }

history::NewLine stored_form(const state::ThreadKey& key, const state::ChatLine& line, bool unread) {
  history::NewLine out;
  out.thread = history_key(key);
  out.direction = direction_of(line);
  out.sender_id = line.from;
  out.sender_name = line.label;
  out.at_ms = line.at_ms;
  if (!line.message_id.empty()) out.message_id = line.message_id;
  out.text = line.text;
  out.state = out.direction == history::Direction::Outgoing
                  ? delivery_from_words(line.status).value_or(DeliveryState::Sending)
                  : DeliveryState::Received;
  if (!line.trust.empty()) out.verification = line.trust;
  out.unread = unread && out.direction != history::Direction::Outgoing;
  return out;
}

state::ChatLine shown_form(const WindowState& s, const history::StoredLine& line) {
  state::ChatLine out;
  out.at_ms = line.at_ms;
  out.text = line.text;
  out.message_id = line.message_id.value_or("");
  switch (line.direction) {
    case history::Direction::Outgoing: {
      out.from = "me";
      out.label = line.sender_name;
      DeliveryState state = line.state;
      const bool this_session = !s.line_tag.empty() && out.message_id.rfind(s.line_tag + "-", 0) == 0;
      if (!this_session && (state == DeliveryState::Sending || state == DeliveryState::WaitingForService)) {
        state = DeliveryState::NotDelivered;
      }
      out.status = std::string(delivery_words(state));
      if (out.status.empty()) out.status = kNotDeliveredWords;
      break;
    }
    case history::Direction::Notice:
      out.from = "system";
      out.label = "system";
      break;
    case history::Direction::Incoming:
      // Never "me" or "system": a stored sender can't pass for the user or a notice.
      out.from = PeerId(line.sender_id).str();
      if (out.from == "me" || out.from == "system") out.from = line.thread.peer_id.str();
      out.trust = line.verification.value_or("");
      if (const ContactView* c = contact_named(s, out.from)) {
        out.label = c->contact.name;
      } else {
        out.label = trim_text(line.sender_name).empty() ? out.from : line.sender_name;
        out.not_contact = true;
      }
      break;
  }
  return out;
}

void merge_page(state::ChatThread& thread, std::vector<state::ChatLine> page, uint64_t appended_at_ask, bool more) {
  const uint64_t since = thread.appended >= appended_at_ask ? thread.appended - appended_at_ask : 0;
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(since, thread.lines.size()));
  std::unordered_map<std::string, std::string> held_states;
  for (const auto& line : thread.lines) {
    if (own(line) && !line.message_id.empty()) held_states[line.message_id] = line.status;
  }
  std::deque<state::ChatLine> lines(std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  for (auto& line : lines) {
    if (!own(line) || line.message_id.empty()) continue;
    if (auto it = held_states.find(line.message_id); it != held_states.end()) line.status = it->second;
  }
  for (auto it = thread.lines.end() - static_cast<std::ptrdiff_t>(kept); it != thread.lines.end(); ++it) {
    lines.push_back(std::move(*it));
  }
  thread.lines = std::move(lines);
  thread.dropped = 0;
  thread.stored = true;
  thread.more_stored = more;
}

bool repeats_recent_line(const state::ChatThread& thread, const state::ChatLine& line) {
  size_t looked = 0;
  for (auto it = thread.lines.rbegin(); it != thread.lines.rend() && looked < kRepeatWindow; ++it, ++looked) {
    if (!line.message_id.empty()) {
      if (it->message_id == line.message_id) return true;
    } else if (it->message_id.empty() && it->from == line.from && it->at_ms == line.at_ms && it->text == line.text) {
      return true;
    }
  }
  return false;
}

std::string new_line_tag() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = random();
    for (int shift = 0; shift < 32; shift += 4) tag += kHex[(word >> shift) & 0xf];
  }
  return tag;
}

const state::ChatLine* last_undelivered(const state::ChatThread& thread) {
  for (auto it = thread.lines.rbegin(); it != thread.lines.rend(); ++it) {
    if (own(*it) && it->status == kNotDeliveredWords && !it->message_id.empty()) return &*it;
  }
  return nullptr;
}

}  // namespace korvane::secure_chat::window
