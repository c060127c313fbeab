#pragma once
// Finding peers and network members through the local service, choosing the
// host a message goes to, and the reachability probes. Each operation blocks
// until its requests are done and asks the service afresh.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ids.h"

namespace korvane {
class ServiceClient;
}

namespace korvane::secure_chat::state {

using Json = nlohmann::json;

struct PeerEntry {
  PeerId peer_id;
  std::string ip;  // overlay address, or the em dash placeholder
  bool operator==(const PeerEntry&) const = default;
};

// The service's default port, also the port of the paths a chat host is chosen from.
inline constexpr uint16_t kServicePort = 9993;

std::vector<Json> fetch_korvane_peers(ServiceClient& client);
bool peer_is_leaf(const Json& peer);
size_t count_vl1_leaf_peers(ServiceClient& client);
size_t count_network_members(ServiceClient& client, std::string_view network_id);
std::optional<std::string> member_ip(const Json& member);
std::map<std::string, std::string> load_member_ip_map(ServiceClient& client, std::string_view network_id);
std::optional<std::string> load_member_ip_for_peer(ServiceClient& client, std::string_view network_id,
                                                   std::string_view peer_id);
std::vector<PeerEntry> load_peers_for_picker(ServiceClient& client, std::string_view network_id);
std::string preferred_chat_host(ServiceClient& client, std::string_view peer_id, std::string_view member_address);

// TCP connect to host:port within 1200 ms (numeric IPv4 host only).
bool tcp_port_open(std::string_view host, uint16_t port);
// One system ping with a one-second wait; only for an IPv4 literal.
bool ping_reachable(std::string_view host);
bool ping_reachable_via_api(ServiceClient& client, std::string_view host);

// (network ID, label) for each joined network, by network ID.
std::vector<std::pair<std::string, std::string>> network_choices(const ServiceClient& client);
bool network_ids_match(const std::optional<std::string>& selected, std::string_view message_network_id);
std::string urlencoding_encode(std::string_view text);

}  // namespace korvane::secure_chat::state
