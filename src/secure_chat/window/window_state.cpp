#include "secure_chat/window/window_state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "secure_chat/state/chat_text.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

namespace {

constexpr std::string_view kDash = "\u2014";

// A text the widgets cannot take (it holds a NUL) is shown as the empty text.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

const std::vector<state::ChatLine>* find_thread(const WindowState& s, std::string_view peer_id) {
  const auto it = s.session.threads.find(lower_text(peer_id));
  return it == s.session.threads.end() ? nullptr : &it->second;
}

void bump(uint32_t& counter) {
  if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
}

std::string hub_state_text(const WindowState& s) {
  if (s.session.webhub_connected) return "WebHub connected";
  if (s.hub_available) return "WebHub available \u2014 reconnecting";
  if (s.local_webhub_reachable) return "Relay-only mode \u2014 local WebHub reachable";
  return "Relay-only mode \u2014 local WebHub unavailable";
}

std::string address_and_port(const contacts::SecureContact& c) { return c.ip + ":" + std::to_string(c.port); }

}  // namespace

std::optional<std::string> WindowState::selected_network_id() const {
  if (selected_network < 0 || static_cast<size_t>(selected_network) >= networks.size()) return std::nullopt;
  return networks[static_cast<size_t>(selected_network)].first;
}

std::optional<ContactView> WindowState::selected_contact() const {
  if (!selected_peer) return std::nullopt;
  for (const ContactView& c : contacts) {
    if (equals_ignore_case_ascii(c.contact.peer_id, *selected_peer)) return c;
  }
  return std::nullopt;
}

std::vector<ContactView> WindowState::filtered_contacts() const { return contacts::filter_contacts(contacts, search); }

std::string core_status_text(const WindowState& s) {
  if (s.link == ServiceLink::Rediscovering) return kRediscoveringStatus;
  if (!s.facts.connected || s.link == ServiceLink::Unreachable) return "Korvane offline \u2014 start the korvane service";
  const auto network = s.selected_network_id();
  return "Korvane online: " + (s.facts.self_address.empty() ? std::string(kDash) : s.facts.self_address) + " \u00b7 " +
         network.value_or("no network") + " \u00b7 " + std::to_string(s.contacts.size()) + " saved contact(s) \u00b7 " +
         (s.facts.has_token ? "auth token OK" : "auth token missing") + " \u00b7 " + hub_state_text(s);
}

std::string network_banner_text(const WindowState& s) {
  const auto network = s.selected_network_id();
  if (!network) return "No network \u2014 join one from the tray menu";
  const BannerCounts counts = s.banner.value_or(BannerCounts{});
  return "Network: " + *network + " \u00b7 " + std::to_string(counts.members) + " member(s) \u00b7 " +
         std::to_string(counts.vl1_peers) + " VL1 peer(s) for Add Contact picker";
}

std::string selected_label_text(const WindowState& s) {
  const auto c = s.selected_contact();
  if (!c) return "";
  return "Selected: " + c->contact.name + " \u00b7 " + address_and_port(c->contact) + " \u00b7 " +
         state::peer_status_label(c->online);
}

std::string thread_header_text(const WindowState& s) {
  const auto c = s.selected_contact();
  const auto network = s.selected_network_id();
  if (!c && !network) return "Join a network to start secure chat";
  if (!c) return "Select a saved contact on " + *network;
  return c->contact.name + " (" + c->contact.peer_id + ") \u00b7 " + address_and_port(c->contact) + " \u00b7 " +
         state::peer_status_label(c->online);
}

std::string thread_view_text(const WindowState& s) {
  const auto c = s.selected_contact();
  if (!c) return "Choose a contact from your saved list";
  const auto* thread = find_thread(s, c->contact.peer_id);
  return state::format_thread(thread == nullptr ? std::vector<state::ChatLine>{} : *thread);
}

std::string contact_list_text(const WindowState& s) { return contacts::format_contact_list(s.filtered_contacts()); }

std::string contact_item_text(const ContactView& c) {
  std::string item = std::string(c.online ? "\u25cf" : "\u25cb") + " " + c.contact.name + " \u00b7 " +
                     address_and_port(c.contact);
  if (!has_nul(item)) return item;
  return has_nul(c.contact.name) ? std::string() : c.contact.name;
}

std::string peer_item_text(const PeerEntry& p) {
  std::string item = p.peer_id + " \u00b7 " + p.ip;
  if (!has_nul(item)) return item;
  return has_nul(p.peer_id) ? std::string() : p.peer_id;
}

bool send_enabled(const WindowState& s) { return s.selected_network_id() && s.selected_contact(); }

ComboContent apply_networks(WindowState& s, std::vector<std::pair<std::string, std::string>> networks) {
  s.networks = std::move(networks);
  s.selected_network = -1;
  if (s.networks.empty()) return {{"No networks joined"}, 0};
  ComboContent out;
  for (const auto& [id, label] : s.networks) out.items.push_back(label);
  s.selected_network = 0;
  return out;
}

ComboContent refill_contacts_filtered(WindowState& s) {
  const auto filtered = s.filtered_contacts();
  const auto remembered = s.selected_peer;
  if (filtered.empty()) {
    s.selected_peer.reset();
    return {{s.contacts.empty() ? "No saved contacts" : "No matches"}, 0};
  }
  ComboContent out;
  for (size_t i = 0; i < filtered.size(); ++i) {
    out.items.push_back(contact_item_text(filtered[i]));
    if (remembered && out.selected == 0 && equals_ignore_case_ascii(filtered[i].contact.peer_id, *remembered)) {
      out.selected = static_cast<int>(i);
    }
  }
  s.selected_peer = filtered[static_cast<size_t>(out.selected)].contact.peer_id;
  return out;
}

void select_contact_at(WindowState& s, int index) {
  const auto filtered = s.filtered_contacts();
  if (index < 0 || static_cast<size_t>(index) >= filtered.size()) {
    s.selected_peer.reset();
  } else {
    s.selected_peer = filtered[static_cast<size_t>(index)].contact.peer_id;
  }
}

ComboContent apply_picker(WindowState& s, std::vector<PeerEntry> peers) {
  s.add_peers = std::move(peers);
  if (s.add_peers.empty()) return {{"No VL1 peers available"}, 0};
  ComboContent out;
  for (const PeerEntry& p : s.add_peers) out.items.push_back(peer_item_text(p));
  return out;
}

void select_network(WindowState& s, int index) {
  s.selected_network = index;
  s.session.clear_messages();
}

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
  if (text.empty() || text.size() > kMaxMessageBytes || !network || !contact) return std::nullopt;
  OutgoingMessage m{s.next_message_id++, *network, contact->contact.peer_id, contact->contact.ip,
                    s.facts.self_address, s.facts.display_name, std::move(text), send_ports(contact->contact.port),
                    now_ms};
  s.session.thread_for(m.peer_id).push_back(state::ChatLine{"me", m.sender_name, m.text, now_ms});
  if (s.hub_available) s.unconfirmed.emplace(m.id, m);
  return m;
}

bool message_fits(std::string_view composed) { return trim_text(composed).size() <= kMaxMessageBytes; }

void hold_for_service(WindowState& s, OutgoingMessage m, int64_t now_ms) {
  s.unconfirmed.erase(m.id);
  s.session.thread_for(m.peer_id).push_back(state::ChatLine{"system", "system", kWaitingForServiceNotice, now_ms});
  s.waiting.push_back(std::move(m));
}

std::vector<OutgoingMessage> expire_waiting(WindowState& s, int64_t now_ms, int64_t limit_ms) {
  std::vector<OutgoingMessage> expired, kept;
  for (auto& m : s.waiting) {
    if (now_ms - m.composed_ms >= limit_ms) {
      s.session.thread_for(m.peer_id).push_back(
          state::ChatLine{"system", "system", kServiceUnreachableNotice, now_ms});
      expired.push_back(std::move(m));
    } else {
      kept.push_back(std::move(m));
    }
  }
  s.waiting = std::move(kept);
  return expired;
}

std::vector<OutgoingMessage> take_waiting(WindowState& s) { return std::exchange(s.waiting, {}); }

std::optional<OutgoingMessage> take_delivery_result(WindowState& s, const webhub::HubEvent::Delivered& d) {
  // A report of the hub itself carries no id and names no message of ours.
  if (!d.message_id) return std::nullopt;
  const auto it = s.unconfirmed.find(*d.message_id);
  if (it == s.unconfirmed.end()) return std::nullopt;
  OutgoingMessage m = std::move(it->second);
  s.unconfirmed.erase(it);
  if (d.delivered) return std::nullopt;
  return m;
}

void note_relay_failed(WindowState& s, const OutgoingMessage& m, int64_t now_ms) {
  s.session.thread_for(m.peer_id).push_back(state::ChatLine{"system", "system", kDeliveryFailureNotice, now_ms});
}

bool shows_thread_of(const WindowState& s, std::string_view peer_id) {
  const auto c = s.selected_contact();
  return c && lower_text(c->contact.peer_id) == lower_text(peer_id);
}

bool ingest_chat_message(WindowState& s, const webhub::ChatIncoming& m) {
  if (!state::network_ids_match(s.selected_network_id(), m.network_id)) return false;
  const std::string sender = lower_text(m.sender_id);
  s.session.thread_for(sender).push_back(state::ChatLine{sender, m.sender_name, m.body, m.at});
  return shows_thread_of(s, sender);
}

}  // namespace korvane::secure_chat::window
