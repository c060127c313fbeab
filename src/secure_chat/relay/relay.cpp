/*
 * Delivers a chat message by trying the addresses known for a peer until one accepts it.
 * relay_chat_to_peer_paths builds the request once, gathers hosts from the caller, the member
 * record and the service's peer list, and posts to them in that order. push_unique_host cleans
 * each address and drops repeats, so no host is listed twice.
 */
#include "secure_chat/relay/relay.h"

#include <algorithm>

#include "secure_chat/state/discovery.h"
#include "secure_chat/webhub/hub_wire.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace korvane::secure_chat::relay {

std::string relay_body(int64_t at, const NetworkId& network_id, const PeerId& sender_id, const std::string& sender_name,
                       const PeerId& target_id, const std::string& body) {
  const Json doc{{"at", at},
                 {"body", body},
                 {"networkId", network_id.str()},
                 {"senderId", sender_id.str()},
                 {"senderName", sender_name},
                 {"targetId", target_id.str()}};
  // Invalid UTF-8 is replaced with U+FFFD instead of throwing, so a damaged name or body does not
  // stop the message.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void push_unique_host(std::vector<std::string>& hosts, std::string_view text) {
  std::string host = trim(text.substr(0, text.find('/')));
  if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return;
  hosts.push_back(std::move(host));
}

std::vector<std::string> peer_path_hosts(ServiceClient& client, const PeerId& peer_id) {
  std::vector<std::string> hosts;
  const auto answer = client.http_get_json("/peer");
  // No answer, or one that is not a list, gives no hosts; the other sources can still be tried.
  if (!answer || !answer->is_array()) return hosts;
  for (const Json& peer : *answer) {
    if (!peer_id.is(string_member(peer, "address"))) continue;
    if (const Json* paths = array_member(peer, "paths")) {
      for (const Json& path : *paths) push_unique_host(hosts, string_member(path, "address"));
    }
    break;  // only the first entry of that peer counts
  }
  return hosts;
}

// The order is the order of trying: preferred host, member address, then paths. A repeated host
// keeps its earliest place.
std::vector<std::string> relay_candidate_hosts(const std::string& preferred_host,
                                               const std::optional<std::string>& member_address,
                                               const std::vector<std::string>& path_hosts) {
  std::vector<std::string> hosts;
  push_unique_host(hosts, preferred_host);
  if (member_address) push_unique_host(hosts, *member_address);
  for (const auto& host : path_hosts) push_unique_host(hosts, host);
  return hosts;
}

bool relay_chat_to_peer_paths(ServiceClient& client, const std::string& network_id, const std::string& sender_id,
                              const std::string& sender_name, const std::string& target_id,
                              const std::string& preferred_host, const std::string& body) {
  const uint16_t port = client.http_port();
  // Without a port no peer address can be built, so this stops before any lookup.
  if (port == 0) return false;
  // Built once, so each attempt carries the same timestamp and content.
  const std::string request = relay_body(webhub::now_ms(), network_id, sender_id, sender_name, target_id, body);
  const auto member = state::load_member_ip_for_peer(client, network_id, target_id);
  const auto hosts = relay_candidate_hosts(preferred_host, member, peer_path_hosts(client, target_id));
  const std::string& token = client.auth_token();
  const std::string own_service = request_url(client.service_url(), kRelayPath);
  for (const auto& host : hosts) {
    // The token goes only to the program's own service URL, and only for a loopback host. If that
    // post is not accepted, the host is still tried below like the others, without a token.
    if (webhub::is_loopback_host(host) && !token.empty() && !client.service_url().empty()) {
      if (relay_delivered(post_relay(own_service, token, request))) return true;
    }
    // The first accepted post ends the loop, so later hosts are not contacted.
    if (relay_delivered(post_relay_url(host, port, std::nullopt, request))) return true;
  }
  return false;
}

}  // namespace korvane::secure_chat::relay
