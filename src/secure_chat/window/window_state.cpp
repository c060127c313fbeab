/*
 * Holds the chat window's decisions as functions over one WindowState: the texts and items to
 * show, the selection, unread counts, and the path of messages in and out. Changes of selection or
 * focus end in mark_shown, which clears the counts of what the user now sees. Incoming messages
 * and notices go through add_line, which appends to the session, counts the line unread when it
 * isn't seen and reports what changed on screen. An outgoing message starts in begin_send and may
 * then sit in `unconfirmed` until its result arrives or in `waiting` until the service is back.
 */
#include "secure_chat/window/window_state.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/display_text.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

namespace {

constexpr std::string_view kDash = "\u2014";

// The selected network's thread key part, empty when none.
NetworkId shown_network(const WindowState& s) { return s.selected_network_key().value_or(NetworkId()); }

// The thread on screen, as (network, peer), when a network and a contact are selected.
std::optional<state::ThreadKey> shown_key(const WindowState& s) {
  // Both parts are needed for a thread to be on screen. The empty result equals no real key, so
  // comparing it with a thread's key is simply false when nothing is selected.
  const auto network = s.selected_network_key();
  const auto c = s.selected_contact();
  if (!network || !c) return std::nullopt;
  return state::thread_key(*network, c->contact.peer_id);
}

// The thread now on screen has been seen, and so has its network, once the
// window has the focus.
void mark_shown(WindowState& s) {
  // The shown network is recorded even without the focus, but the counts stay until the window has
  // it. The network's whole count goes at once, while of its threads just the one on screen is
  // cleared: other contacts keep their own marks.
  s.session.shown_network = shown_network(s);
  if (!s.selected_network_id() || !s.focused) return;
  s.session.network_unread.erase(s.session.shown_network);
  if (const auto key = shown_key(s)) {
    if (auto it = s.session.threads.find(*key); it != s.session.threads.end()) it->second.unread = 0;
  }
}

std::string unread_mark(size_t unread) { return unread == 0 ? "" : " (" + std::to_string(unread) + " unread)"; }

// "me" and "system" name the user and the window, never a peer.
bool is_reserved_sender(std::string_view id) { return id == "me" || id == "system"; }

// A saved contact whose ID is one of the reserved words is never matched, so it lends neither its
// name nor its key to such a sender. The pointer is into s.contacts and lasts until that list
// changes.
const ContactView* find_contact(const WindowState& s, const PeerId& peer_id) {
  if (is_reserved_sender(peer_id.str())) return nullptr;
  for (const ContactView& c : s.contacts) {
    if (c.contact.peer_id == peer_id) return &c;
  }
  return nullptr;
}

// Threads the user cannot open (a sender who is not a contact, a network not
// joined) are kept up to a number; past it the least recently active go.
void drop_oldest_hidden_threads(WindowState& s) {
  std::unordered_set<std::string> contact_ids, networks;
  for (const ContactView& c : s.contacts) contact_ids.insert(c.contact.peer_id.str());
  for (const auto& n : s.networks) networks.insert(NetworkId(n.first).str());
  std::vector<std::map<state::ThreadKey, state::ChatThread>::iterator> hidden;
  for (auto it = s.session.threads.begin(); it != s.session.threads.end(); ++it) {
    const auto& [network, peer] = it->first;
    // With no networks listed, the network test is skipped and the contact test alone decides;
    // otherwise an empty list would make every thread count as hidden.
    if (!contact_ids.contains(peer.str()) || (!networks.empty() && !networks.contains(network.str()))) {
      hidden.push_back(it);
    }
  }
  if (hidden.size() <= state::kMaxHiddenThreads) return;
  const auto excess = static_cast<std::ptrdiff_t>(hidden.size() - state::kMaxHiddenThreads);
  // Puts the `excess` least recently active threads in front without sorting the rest. The return
  // above ensures excess is at least 1, so the position is valid: 3 threads too many gives
  // position 2, and the first 3 are erased. Erasing from a map leaves the other iterators usable.
  std::nth_element(hidden.begin(), hidden.begin() + excess - 1, hidden.end(),
                   [](const auto& a, const auto& b) { return a->second.last_activity < b->second.last_activity; });
  for (auto it = hidden.begin(); it != hidden.begin() + excess; ++it) s.session.threads.erase(*it);
}

// Files a line in a thread and marks it unread unless it is on screen.
LineAdded add_line(WindowState& s, const NetworkId& network_id, const PeerId& peer_id, state::ChatLine line) {
  const state::ThreadKey key = state::thread_key(network_id, peer_id);
  // Looked up before the append, because afterwards the thread may exist whether it is new or not.
  const bool is_new = !s.session.threads.contains(key);
  LineAdded out;
  out.shown = shown_key(s) == key;
  // The text is made before the line is moved into the session.
  if (out.shown) out.shown_text = state::format_line(line);
  out.trimmed = s.session.append(key.first, key.second, std::move(line));
  // A line on screen while the user looks elsewhere is not read yet.
  if (!out.shown || !s.focused) {
    ++s.session.threads[key].unread;
    // Without a selected network, shown_network gives the empty ID, which would equal the key of a
    // message that names no network. The second test sends that case to the network count too.
    if (key.first != shown_network(s) || !s.selected_network_id()) {
      ++s.session.network_unread[key.first];
      out.networks_marked = true;
    } else {
      // A sender who is not a contact has no item in the contact list, so there is no mark to
      // redraw, though the thread's count has gone up.
      out.contacts_marked = find_contact(s, key.second) != nullptr;
    }
  }
  // A line in a known thread adds no thread, so the scan over all of them is left out.
  if (is_new) drop_oldest_hidden_threads(s);
  return out;
}

// Stops at the largest value instead of wrapping to 0, which would start the wait over.
void bump(uint32_t& counter) {
  if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
}

// The first state that holds wins: a live connection outranks an available hub, which outranks a
// local one that is merely reachable.
std::string hub_state_text(const WindowState& s) {
  if (s.session.webhub_connected) return "WebHub connected";
  if (s.hub_available) return "WebHub available \u2014 reconnecting";
  if (s.local_webhub_reachable) return "Relay-only mode \u2014 local WebHub reachable";
  return "Relay-only mode \u2014 local WebHub unavailable";
}

std::string address_and_port(const contacts::SecureContact& c) {
  return display_name(c.ip) + ":" + std::to_string(c.port);
}

}  // namespace

std::optional<std::string> WindowState::selected_network_id() const {
  // The negative test comes before the cast, which would turn -1 into a huge index. Any index
  // outside the list counts as no selection, so callers need no range check of their own.
  if (selected_network < 0 || static_cast<size_t>(selected_network) >= networks.size()) return std::nullopt;
  return networks[static_cast<size_t>(selected_network)].first;
}

std::optional<NetworkId> WindowState::selected_network_key() const {
  if (auto id = selected_network_id()) return NetworkId(*id);
  return std::nullopt;
}

// Searches all contacts, not just those the search keeps, and returns a copy that stays valid when
// the list is replaced. A selected peer no longer among the contacts gives nothing.
std::optional<ContactView> WindowState::selected_contact() const {
  if (!selected_peer) return std::nullopt;
  for (const ContactView& c : contacts) {
    if (c.contact.peer_id == *selected_peer) return c;
  }
  return std::nullopt;
}

std::vector<ContactView> WindowState::filtered_contacts() const {
  std::vector<ContactView> out;
  for (const size_t i : filtered_indices()) out.push_back(contacts[i]);
  return out;
}

std::vector<size_t> WindowState::filtered_indices() const {
  const std::string query = contacts::search_query(search);
  // Equal length is the whole test for keys being in step. Replacing contacts by as many others
  // without set_contacts would match the new ones against the old keys.
  const bool keyed = search_keys.size() == contacts.size();
  std::vector<size_t> out;
  out.reserve(query.empty() ? contacts.size() : 0);
  for (size_t i = 0; i < contacts.size(); ++i) {
    if (query.empty() || contacts::key_matches(keyed ? search_keys[i] : contacts::search_key(contacts[i]), query)) {
      out.push_back(i);
    }
  }
  return out;
}

// Keys are made from the stored list in its order, so search_keys[i] belongs to contacts[i].
void WindowState::set_contacts(std::vector<ContactView> views) {
  contacts = std::move(views);
  search_keys.clear();
  search_keys.reserve(contacts.size());
  for (const ContactView& c : contacts) search_keys.push_back(contacts::search_key(c));
}

std::string core_status_text(const WindowState& s) {
  // Tested first, so a refused token is reported as such even when the facts say the service is
  // not connected.
  if (s.link == ServiceLink::Rediscovering) return kRediscoveringStatus;
  if (!s.facts.connected || s.link == ServiceLink::Unreachable)
    return "Korvane offline \u2014 start the korvane service";
  const auto network = s.selected_network_id();
  return "Korvane online: " + (s.facts.self_address.empty() ? std::string(kDash) : s.facts.self_address.str()) +
         " \u00b7 " + network.value_or("no network") + " \u00b7 " + std::to_string(s.contacts.size()) +
         " saved contact(s) \u00b7 " + (s.facts.has_token ? "auth token OK" : "auth token missing") + " \u00b7 " +
         hub_state_text(s);
}

std::string network_banner_text(const WindowState& s) {
  const auto network = s.selected_network_id();
  if (!network) return "No network \u2014 join one from the tray menu";
  // Until the counts are loaded the banner shows 0 members and 0 peers.
  const BannerCounts counts = s.banner.value_or(BannerCounts{});
  return "Network: " + *network + " \u00b7 " + std::to_string(counts.members) + " member(s) \u00b7 " +
         std::to_string(counts.vl1_peers) + " VL1 peer(s) for Add Contact picker";
}

std::string selected_label_text(const WindowState& s) {
  const auto c = s.selected_contact();
  if (!c) return "";
  return "Selected: " + display_name(c->contact.name) + " \u00b7 " + address_and_port(c->contact) + " \u00b7 " +
         contacts::reach_label(*c);
}

namespace {
std::string encryption_words(const WindowState& s, const contacts::SecureContact& c) {
  // Goes by whether the stored key can be decoded, so a contact whose key does not read is shown
  // as not encrypted, wherever the key came from.
  if (!contact_key(s, c.peer_id)) return "not encrypted";
  if (c.key_source == contacts::KeySource::Scanned) return "end-to-end encrypted, key from a scanned card";
  return "end-to-end encrypted";
}
}  // namespace

std::string thread_header_text(const WindowState& s) {
  const auto c = s.selected_contact();
  const auto network = s.selected_network_id();
  if (!c && !network) return "Join a network to start secure chat";
  if (!c) return "Select a saved contact on " + *network;
  return display_name(c->contact.name) + " (" + display_name(c->contact.peer_id.str()) + ") \u00b7 " +
         address_and_port(c->contact) + " \u00b7 " + contacts::reach_label(*c) + " \u00b7 " +
         encryption_words(s, c->contact);
}

std::string thread_view_text(const WindowState& s) {
  const auto c = s.selected_contact();
  if (!c) return "Choose a contact from your saved list";
  const auto network = s.selected_network_key();
  // No selected network or no thread yet reads the same as a thread without lines.
  const state::ChatThread* thread = network ? s.session.find_thread(*network, c->contact.peer_id) : nullptr;
  return thread == nullptr ? state::thread_text({}) : state::thread_text(*thread);
}

std::string contact_item_text(const ContactView& c) {
  return contacts::reach_symbol(c) + " " + display_name(c.contact.name) + " \u00b7 " + address_and_port(c.contact);
}

std::string contact_item_text(const WindowState& s, const ContactView& c) {
  const auto network = s.selected_network_key();
  const state::ChatThread* thread = network ? s.session.find_thread(*network, c.contact.peer_id) : nullptr;
  return contact_item_text(c) + unread_mark(thread == nullptr ? 0 : thread->unread);
}

std::string peer_item_text(const PeerEntry& p) {
  return display_name(p.peer_id.str()) + " \u00b7 " + display_name(p.ip);
}

std::string own_key_text(const std::optional<crypto::PublicKey>& key) {
  if (!key) return "No chat key \u2014 messages go out unencrypted";
  return "Key fingerprint: " + crypto::fingerprint(*key);
}

std::string contact_key_text(const WindowState& s) {
  const auto c = s.selected_contact();
  if (!c) return "";
  const std::string name = display_name(c->contact.name);
  const auto key = contact_key(s, c->contact.peer_id);
  if (!key) return "No key for " + name + " \u2014 messages to and from " + name + " are not encrypted";
  return "Key fingerprint of " + name + ": " + crypto::fingerprint(*key);
}

bool send_enabled(const WindowState& s) { return s.selected_network_id() && s.selected_contact(); }

ComboContent network_combo_content(const WindowState& s) {
  if (s.networks.empty()) return {{"No networks joined"}, 0};
  ComboContent out;
  for (const auto& [id, label] : s.networks) {
    const auto it = s.session.network_unread.find(NetworkId(id));
    out.items.push_back(display_line(label) + unread_mark(it == s.session.network_unread.end() ? 0 : it->second));
  }
  // When the state's index is out of range, the combo falls back to item 0 while the state itself
  // still has no network selected.
  if (s.selected_network_id()) out.selected = s.selected_network;
  return out;
}

ComboContent apply_networks(WindowState& s, std::vector<std::pair<std::string, std::string>> networks) {
  // Taken before the list is replaced, because the selection is an index into the old one. With b
  // selected in {a, b}, a new list {c, a, b} moves the index from 1 to 2; without b it becomes 0,
  // and for an empty list -1.
  const std::optional<NetworkId> kept = s.selected_network_key();
  s.networks = std::move(networks);
  s.selected_network = s.networks.empty() ? -1 : 0;
  for (size_t i = 0; kept && i < s.networks.size(); ++i) {
    if (NetworkId(s.networks[i].first) == *kept) {
      s.selected_network = static_cast<int32_t>(i);
      break;
    }
  }
  // Comes before the items are made, so the network on screen is shown without its unread mark
  // when the window has the focus.
  mark_shown(s);
  return network_combo_content(s);
}

// `selected` is a position in `indices`, not in the contacts. If the search keeps contacts 2, 5
// and 7 and contact 5 is selected, the result is 1. When the search hides the selected contact,
// the selection really moves to the first one listed and does not return once the search is
// cleared.
ListedContacts select_listed(WindowState& s) {
  ListedContacts out{s.filtered_indices(), 0};
  if (out.indices.empty()) {
    s.selected_peer.reset();
  } else {
    for (size_t i = 0; i < out.indices.size(); ++i) {
      if (s.selected_peer && s.contacts[out.indices[i]].contact.peer_id == *s.selected_peer) {
        out.selected = static_cast<int>(i);
        break;
      }
    }
    s.selected_peer = s.contacts[out.indices[static_cast<size_t>(out.selected)]].contact.peer_id;
  }
  mark_shown(s);  // before any item is made, so the one on screen carries no mark
  return out;
}

ComboContent refill_contacts_filtered(WindowState& s) {
  const ListedContacts listed = select_listed(s);
  ComboContent out;
  out.selected = listed.selected;
  if (listed.indices.empty()) out.items.push_back(s.contacts.empty() ? "No saved contacts" : "No matches");
  for (const size_t i : listed.indices) out.items.push_back(contact_item_text(s, s.contacts[i]));
  return out;
}

// The index counts within the filtered list, which is worked out again here, so search and
// contacts must be as they were when the items were made. Picking the placeholder of an empty list
// clears the selection.
void select_contact_at(WindowState& s, int index) {
  const auto listed = s.filtered_indices();
  if (index < 0 || static_cast<size_t>(index) >= listed.size()) {
    s.selected_peer.reset();
  } else {
    s.selected_peer = s.contacts[listed[static_cast<size_t>(index)]].contact.peer_id;
  }
  mark_shown(s);
}

ComboContent apply_picker(WindowState& s, std::vector<PeerEntry> peers) {
  s.add_peers = std::move(peers);
  if (s.add_peers.empty()) return {{kNoPeersEntry}, 0};
  ComboContent out;
  for (const PeerEntry& p : s.add_peers) out.items.push_back(peer_item_text(p));
  return out;
}

// The index is stored as given; selected_network_id treats one outside the list as no network.
void select_network(WindowState& s, int index) {
  s.selected_network = index;
  mark_shown(s);
}

void set_focused(WindowState& s, bool focused) {
  s.focused = focused;
  mark_shown(s);
}

size_t unread_total(const WindowState& s) {
  size_t total = 0;
  // Adds up the threads' own counts, not network_unread, so threads the user cannot open count
  // too.
  for (const auto& [key, thread] : s.session.threads) total += thread.unread;
  return total;
}

std::string window_title(size_t unread) {
  return unread == 0 ? std::string("Korvane") : "Korvane (" + std::to_string(unread) + ")";
}

// The two counters run independently and restart at 0 when due. From a fresh state the 4th tick
// asks for a poll, and the 20th asks for both.
TickPlan tick(WindowState& s) {
  bump(s.poll_ticks);
  bump(s.status_ticks);
  TickPlan plan;
  if (s.poll_ticks >= kPollEveryTicks) {
    s.poll_ticks = 0;
    plan.poll = true;
  }
  if (s.status_ticks >= kStatusEveryTicks) {
    s.status_ticks = 0;
    plan.status_refresh = true;
  }
  return plan;
}

// The contact's own port comes first and none is listed twice: 8000 gives 8000, 9994, 9993, while
// 9993 gives 9993, 9994.
std::vector<uint16_t> send_ports(uint16_t contact_port) {
  std::vector<uint16_t> ports{contact_port};
  for (uint16_t p : kFallbackHubPorts) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

std::optional<OutgoingMessage> begin_send(WindowState& s, std::string_view composed, int64_t now_ms) {
  std::string text = trim_text(composed);
  const auto network = s.selected_network_id();
  const auto contact = s.selected_contact();
  // Everything is checked before an ID is taken, so a refused message changes nothing in the
  // state.
  if (text.empty() || text.size() > kMaxMessageBytes || !network || !contact) return std::nullopt;
  OutgoingMessage m{s.next_message_id++,
                    *network,
                    contact->contact.peer_id,
                    contact->contact.ip,
                    s.facts.self_address,
                    s.facts.display_name,
                    std::move(text),
                    send_ports(contact->contact.port),
                    now_ms,
                    {}};
  m.body = m.text;
  // With the tag "ab", message 7 gets the line ID "ab-7". The line carries the same ID, which ties
  // it to this message.
  m.line_id = s.line_tag + "-" + std::to_string(m.id);
  state::ChatLine line{"me", m.sender_name, m.text, now_ms, false};
  line.status = kSendingWords;
  line.message_id = m.line_id;
  // Appended directly and not through add_line, so the user's own words never count as unread.
  s.session.append(m.network_id, m.peer_id, std::move(line));
  // Messages sent without an available hub are not tracked here, so a result for one finds no
  // entry and take_delivery_result returns nothing.
  if (s.hub_available) s.unconfirmed.emplace(m.id, m);
  return m;
}

// Uses the same trimming and limit as begin_send, so a caller can tell a message that is too long
// from one refused for another reason.
bool message_fits(std::string_view composed) { return trim_text(composed).size() <= kMaxMessageBytes; }

void hold_for_service(WindowState& s, OutgoingMessage m, int64_t now_ms) {
  // Once it waits, the message must not also be found by a late delivery result, which would hand
  // it out for relaying a second time.
  s.unconfirmed.erase(m.id);
  // Counted unread like any notice of a thread not on screen (the count is kept on disk).
  add_line(s, m.network_id, m.peer_id, state::ChatLine{"system", "system", kWaitingForServiceNotice, now_ms});
  s.waiting.push_back(std::move(m));
}

// The wait is measured from when the user sent the message, not from when it was held. With a
// limit of 600000 ms, one composed at 1000 expires at 601000 exactly. Both lists keep their order,
// so `waiting` stays oldest first.
std::vector<OutgoingMessage> expire_waiting(WindowState& s, int64_t now_ms, int64_t limit_ms) {
  std::vector<OutgoingMessage> expired, kept;
  for (auto& m : s.waiting) {
    if (now_ms - m.composed_ms >= limit_ms) {
      add_line(s, m.network_id, m.peer_id, state::ChatLine{"system", "system", kServiceUnreachableNotice, now_ms});
      expired.push_back(std::move(m));
    } else {
      kept.push_back(std::move(m));
    }
  }
  s.waiting = std::move(kept);
  return expired;
}

// Leaves the list empty, so a message is handed out once even if this is called again.
std::vector<OutgoingMessage> take_waiting(WindowState& s) { return std::exchange(s.waiting, {}); }

std::optional<OutgoingMessage> take_delivery_result(WindowState& s, const webhub::HubEvent::Delivered& d) {
  // A report of the hub itself carries no id and names no message of ours.
  if (!d.message_id) return std::nullopt;
  const auto it = s.unconfirmed.find(*d.message_id);
  if (it == s.unconfirmed.end()) return std::nullopt;
  // The entry is removed for success and failure alike, so a repeated report finds nothing and
  // cannot cause a second relay. The message is moved out first because erasing destroys it.
  OutgoingMessage m = std::move(it->second);
  s.unconfirmed.erase(it);
  if (d.delivered) return std::nullopt;
  return m;
}

void note_relay_failed(WindowState& s, const OutgoingMessage& m, int64_t now_ms) { add_relay_failure(s, m, now_ms); }

LineAdded add_relay_failure(WindowState& s, const OutgoingMessage& m, int64_t now_ms) {
  return add_line(s, m.network_id, m.peer_id,
                  state::ChatLine{"system", "system", kDeliveryFailureNotice, now_ms, false});
}

// The line's sender is "system" although it is filed under the contact, so it doesn't read as
// either person's words.
LineAdded add_line_notice(WindowState& s, const OutgoingMessage& m, std::string_view text, int64_t now_ms) {
  return add_line(s, m.network_id, m.peer_id, state::ChatLine{"system", "system", std::string(text), now_ms, false});
}

bool shows_thread_of(const WindowState& s, const PeerId& peer_id) {
  const auto c = s.selected_contact();
  return c && c->contact.peer_id == peer_id;
}

bool shows_thread_of(const WindowState& s, const NetworkId& network_id, const PeerId& peer_id) {
  // False when no network or no contact is selected, as shown_key is then empty.
  return shown_key(s) == state::thread_key(network_id, peer_id);
}

state::ThreadKey incoming_thread(const WindowState& s, const webhub::ChatIncoming& m) {
  // A message naming no network belongs to the one on screen.
  return state::thread_key(m.network_id.empty() ? shown_network(s) : m.network_id, m.sender_id);
}

LineAdded file_chat_message(WindowState& s, const webhub::ChatIncoming& m, std::string_view trust,
                            std::string_view message_id) {
  const auto [network, sender] = incoming_thread(s, m);
  state::ChatLine line{sender.str(), "", m.body, m.at, false, std::string(trust)};
  line.message_id = message_id;
  // For a saved contact the name sent with the message is ignored, so a sender can't change how a
  // contact appears. Anyone else is labelled with the name sent, or with the ID when that name is
  // blank.
  if (const ContactView* c = find_contact(s, sender)) {
    line.label = c->contact.name;
  } else {
    line.label = trim_text(m.sender_name).empty() ? m.sender_id.str() : m.sender_name;
    line.not_contact = true;
  }
  return add_line(s, network, sender, std::move(line));
}

LineAdded add_sender_notice(WindowState& s, const webhub::ChatIncoming& m, std::string_view text,
                            std::string_view trust) {
  // The same fallback as in incoming_thread; the two must agree, or the notice would land in a
  // different thread from the sender's messages.
  const NetworkId network = m.network_id.empty() ? shown_network(s) : m.network_id;
  return add_line(s, network, m.sender_id,
                  state::ChatLine{"system", "system", std::string(text), m.at, false, std::string(trust)});
}

std::optional<crypto::PublicKey> contact_key(const WindowState& s, const PeerId& peer_id) {
  const ContactView* c = find_contact(s, peer_id);
  // A peer who is not a contact and a contact without a key give the same answer, so callers that
  // need to tell them apart must look up the contact themselves.
  if (c == nullptr || c->contact.public_key.empty()) return std::nullopt;
  return crypto::decode_key(c->contact.public_key);
}

bool ingest_chat_message(WindowState& s, const webhub::ChatIncoming& m) { return file_chat_message(s, m).shown; }

}  // namespace korvane::secure_chat::window
