#include "secure_chat/window/jobs.h"

#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/relay/relay.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/discovery.h"
#include "secure_chat/state/session.h"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/incoming_poll.h"
#include "util/json.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

ServiceFacts facts_of(ServiceClient& client) {
  return ServiceFacts{client.connected(), !client.auth_token().empty(), client.self_address(),
                      state::self_display_name(client), client.webhub_port()};
}

ContactsLoad load_contacts(GuardedClient& client, const std::optional<std::string>& network_id, bool full) {
  ContactsLoad out;
  out.book = contacts::load_contacts();
  ServiceClient view = full ? client.sync_and_snapshot() : client.snapshot();
  out.facts = facts_of(view);
  if (full && network_id) {
    out.banner = BannerCounts{state::count_network_members(view, *network_id), state::count_vl1_leaf_peers(view)};
  }
  return out;
}

PickerLoad load_picker(GuardedClient& client, const std::optional<std::string>& network_id) {
  if (!network_id) {
    ServiceClient view = client.snapshot();
    return {{}, view.webhub_port()};
  }
  ServiceClient view = client.sync_and_snapshot();
  return {state::load_peers_for_picker(view, *network_id), view.webhub_port()};
}

std::vector<webhub::ChatIncoming> poll_incoming(GuardedClient& client, const PeerId& self_address) {
  ServiceClient view = client.snapshot();
  return webhub::poll_incoming_chat(view, self_address);
}

std::string chat_host(GuardedClient& client, const PeerId& peer_id, const std::string& stored_ip) {
  ServiceClient view = client.snapshot();
  return state::preferred_chat_host(view, peer_id.str(), stored_ip);
}

namespace {

bool rejects_token(uint16_t status) { return status == 401 || status == 403; }

ServiceAnswer answer_of(const RequestResult& r) {
  if (rejects_token(r.status)) return ServiceAnswer::Rejected;
  return r.status == 0 ? ServiceAnswer::Unreachable : ServiceAnswer::Answered;
}

// The facts of a client that has just synced.
StartFacts start_facts_of(ServiceClient& client) {
  StartFacts out;
  out.facts = facts_of(client);
  out.offline_hint = client.offline_hint();
  if (!out.facts.connected) return out;
  out.networks = state::network_choices(client);
  out.token = client.auth_token();
  out.webhub_host = client.webhub_host();
  out.webhub_port = client.webhub_port();
  out.local_webhub_reachable = client.local_webhub_reachable();
  out.hub_answers = client.http_get_json("/controller/comms/ping?host=127.0.0.1").has_value();
  return out;
}

}  // namespace

PollLoad poll_service(GuardedClient& client, const PeerId& self_address, bool resync) {
  ServiceClient view = resync ? client.sync_and_snapshot() : client.snapshot();
  PollLoad out;
  out.token = view.auth_token();
  // A sync that saw the token refused has dropped it.
  if (!view.refused_token().empty() && out.token.empty()) {
    out.answer = ServiceAnswer::Rejected;
    out.token = view.refused_token();
    return out;
  }
  if (!view.has_credentials()) return out;
  if (self_address.empty()) {
    out.answer = answer_of(view.http_get("status"));
    return out;
  }
  const RequestResult r = view.http_get("/controller/comms/chat/incoming?peerId=" + percent_encode(self_address.str()));
  out.answer = answer_of(r);
  if (r.status != 200) return out;
  const auto answer = parse_json(r.body);
  const Json* messages = answer ? array_member(*answer, "messages") : nullptr;
  if (messages == nullptr) return out;
  const int64_t now = webhub::now_ms();
  out.messages.reserve(messages->size());
  for (const Json& element : *messages) out.messages.push_back(webhub::chat_incoming_from_json(element, now));
  return out;
}

RelayOutcome relay_with_cause(GuardedClient& client, const OutgoingMessage& m, bool find_host) {
  OutgoingMessage out = m;
  if (find_host) out.host = chat_host(client, m.peer_id, m.host);
  if (relay_message(client, out)) return RelayOutcome::Delivered;
  ServiceClient view = client.snapshot();
  return answer_of(view.http_get("status")) == ServiceAnswer::Answered ? RelayOutcome::Failed
                                                                       : RelayOutcome::ServiceUnreachable;
}

StartFacts rediscover_service(GuardedClient& client, const std::string& rejected) {
  ServiceClient view = client.rediscover(rejected);
  return start_facts_of(view);
}

bool relay_message(GuardedClient& client, const OutgoingMessage& m) {
  ServiceClient view = client.snapshot();
  return relay::relay_chat_to_peer_paths(view, m.network_id.str(), m.sender_id.str(), m.sender_name, m.peer_id.str(),
                                         m.host, m.body);
}

Outcome<std::string> generate_own_card(GuardedClient& client, const std::optional<std::string>& network_id,
                                       const std::string& typed_name, const std::string& key) {
  if (!network_id) return Outcome<std::string>::failure("Select a network first");
  ServiceClient view = client.snapshot();
  const std::string self = view.self_address();
  if (self.empty()) return Outcome<std::string>::failure("Korvane peer ID unavailable");
  const std::string name = trim_text(typed_name).empty() ? self : typed_name;
  const std::string ip = state::load_member_ip_for_peer(view, *network_id, self).value_or("127.0.0.1");
  return qr::generate_contact_qr(self, name, ip, view.webhub_port(), *network_id, key);
}

StartFacts read_start_facts(ServiceClient& client) {
  client.sync();
  return start_facts_of(client);
}

}  // namespace korvane::secure_chat::window
