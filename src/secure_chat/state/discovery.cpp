// Peer and member lookups through the local service, with their fallback
// orders, and the choice of the host a chat message goes to.
#include <algorithm>
#include <charconv>

#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/discovery.h"
#include "serviceclient/service_client.h"
#include "util/ids.h"
#include "util/text.h"

namespace korvane::secure_chat::state {

namespace {

// "{}" in `pattern` replaced by each encoded ID in turn.
std::string fill_path(std::string_view pattern, std::initializer_list<std::string_view> ids) {
  // Each ID goes through encode_path_segment before it enters the path. Placeholders are filled
  // from left to right; any left over once the IDs run out stay in the path as "{}".
  std::string out;
  auto id = ids.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "{}" && id != ids.end()) {
      out += encode_path_segment(std::string(*id++));
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// A peer without a string "address" gets an empty ID instead of an error, which callers then drop
// by its length or by comparison.
PeerId peer_address(const Json& peer) {
  const auto it = peer.is_object() ? peer.find("address") : peer.end();
  if (!peer.is_object() || it == peer.end() || !it->is_string()) return {};
  return PeerId(it->get_ref<const std::string&>());
}

// The member array of a list answer: "data" when it is an array, else the answer itself.
const Json* member_array(const Json& answer) {
  // The result points into `answer`, so it must not outlive it. An object whose "data" is missing
  // or not an array gives null, and the caller moves on to its next path.
  if (answer.is_object()) {
    const auto data = answer.find("data");
    if (data != answer.end() && data->is_array()) return &*data;
    return nullptr;
  }
  return answer.is_array() ? &answer : nullptr;
}

// Port between the first and the second "/", read as is; 0 when not a number.
uint16_t path_port(std::string_view address) {
  const size_t first = address.find('/');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = address.substr(first + 1);
  rest = rest.substr(0, rest.find('/'));
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size() || value > 0xFFFF) return 0;
  return static_cast<uint16_t>(value);
}

// One entry of a peer's "paths", reduced to what preferred_chat_host compares.
struct PathChoice {
  std::string host;
  uint16_t port;
  bool preferred;
};

// Keeps the order of the service's list. An object without a string address still yields an entry,
// with an empty host and port 0, which preferred_chat_host passes over.
std::vector<PathChoice> read_paths(const Json& paths) {
  std::vector<PathChoice> out;
  for (const Json& p : paths) {
    if (!p.is_object()) continue;
    const auto address = p.find("address");
    const std::string text = address != p.end() && address->is_string() ? address->get<std::string>() : "";
    const auto preferred = p.find("preferred");
    out.push_back({address_host(text), path_port(text),
                   preferred != p.end() && preferred->is_boolean() && preferred->get<bool>()});
  }
  return out;
}

}  // namespace

// The first path that answers with an array wins, even an empty one; later paths are tried only
// after a failure or an answer of another shape. client.get is the last resort.
std::vector<Json> fetch_korvane_peers(ServiceClient& client) {
  for (const char* path : {"/peer", "/app/api/peers", "/api/korvane/peers"}) {
    const auto answer = client.http_get_json(path);
    if (answer && answer->is_array()) return std::vector<Json>(answer->begin(), answer->end());
  }
  const Json cached = client.get({"peer"});
  if (cached.is_array()) return std::vector<Json>(cached.begin(), cached.end());
  return {};
}

// A peer with no readable role counts as a leaf, so only an explicit other role excludes it.
bool peer_is_leaf(const Json& peer) {
  const auto role = peer.is_object() ? peer.find("role") : peer.end();
  if (!peer.is_object() || role == peer.end() || !role->is_string()) return true;
  return equals_ignore_case_ascii(role->get_ref<const std::string&>(), "LEAF");
}

// Counts the peers with a ten-character address that are leaves and not this node, the same test
// load_peers_for_picker applies.
size_t count_vl1_leaf_peers(ServiceClient& client) {
  const PeerId self = client.self_address();
  size_t count = 0;
  for (const Json& peer : fetch_korvane_peers(client)) {
    const PeerId address = peer_address(peer);
    if (address.str().size() == 10 && address != self && peer_is_leaf(peer)) ++count;
  }
  return count;
}

// The first usable answer decides, even when it holds no members. A bare array is counted whole,
// but in a "data" array members with "authorized" false are left out: entries with true, no flag
// and false count as 2. An object without such an array falls through to the next path.
size_t count_network_members(ServiceClient& client, std::string_view network_id) {
  for (const char* pattern : {"/app/api/network/{}/members", "/api/korvane/network/{}/members",
                              "/controller/network/{}/member", "/unstable/controller/network/{}/member"}) {
    const auto answer = client.http_get_json(fill_path(pattern, {network_id}));
    if (!answer) continue;
    if (answer->is_array()) return answer->size();
    const auto data = answer->is_object() ? answer->find("data") : answer->end();
    if (answer->is_object() && data != answer->end() && data->is_array()) {
      return static_cast<size_t>(std::count_if(data->begin(), data->end(), [](const Json& m) {
        const auto authorized = m.is_object() ? m.find("authorized") : m.end();
        return !m.is_object() || authorized == m.end() || !authorized->is_boolean() || authorized->get<bool>();
      }));
    }
  }
  return 0;
}

std::optional<std::string> member_ip(const Json& member) {
  const auto list = member.is_object() ? member.find("ipAssignments") : member.end();
  if (!member.is_object() || list == member.end() || !list->is_array() || list->empty()) return std::nullopt;
  const Json& first = list->front();
  if (!first.is_string()) return std::nullopt;
  const std::string& text = first.get_ref<const std::string&>();
  std::string ip = text.substr(0, text.find('/'));
  if (ip.empty()) return std::nullopt;
  return ip;
}

// Unlike count_network_members, this goes on to the next path when an answer holds members but no
// IP for any of them. If an ID occurs twice in one answer, the later IP replaces the earlier.
std::map<std::string, std::string> load_member_ip_map(ServiceClient& client, std::string_view network_id) {
  std::map<std::string, std::string> map;
  for (const char* pattern : {"/app/api/network/{}/members", "/api/korvane/network/{}/members",
                              "/unstable/controller/network/{}/member", "/controller/network/{}/member"}) {
    const auto answer = client.http_get_json(fill_path(pattern, {network_id}));
    const Json* members = answer ? member_array(*answer) : nullptr;
    if (members == nullptr) continue;
    for (const Json& m : *members) {
      const auto id = m.is_object() ? m.find("id") : m.end();
      if (!m.is_object() || id == m.end() || !id->is_string()) continue;
      // Keyed by the string form of PeerId, the same form load_peers_for_picker looks up, so both
      // sides must keep going through PeerId.
      if (auto ip = member_ip(m)) map[PeerId(id->get_ref<const std::string&>()).str()] = std::move(*ip);
    }
    if (!map.empty()) break;
  }
  return map;
}

// A member found without an IP does not end the search; the second path is still asked.
std::optional<std::string> load_member_ip_for_peer(ServiceClient& client, std::string_view network_id,
                                                   std::string_view peer_id) {
  for (const char* pattern : {"/controller/network/{}/member/{}", "/unstable/controller/network/{}/member/{}"}) {
    const auto answer = client.http_get_json(fill_path(pattern, {network_id, peer_id}));
    if (!answer) continue;
    if (auto ip = member_ip(*answer)) return ip;
  }
  return std::nullopt;
}

std::vector<PeerEntry> load_peers_for_picker(ServiceClient& client, std::string_view network_id) {
  const PeerId self = client.self_address();
  // Loaded once up front, so that only peers missing from the map cost requests of their own in
  // the loop below.
  const auto map = load_member_ip_map(client, network_id);
  std::vector<PeerEntry> entries;
  for (const Json& peer : fetch_korvane_peers(client)) {
    const PeerId id = peer_address(peer);
    if (id.str().size() != 10 || id == self || !peer_is_leaf(peer)) continue;
    // The placeholder stays when neither the map nor the single-member lookup knows an IP, so the
    // peer is still listed.
    PeerEntry entry{id, std::string(kNoAddress)};
    if (const auto it = map.find(id.str()); it != map.end()) {
      entry.ip = it->second;
    } else if (auto ip = load_member_ip_for_peer(client, network_id, id.str())) {
      entry.ip = std::move(*ip);
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PeerEntry& a, const PeerEntry& b) { return a.peer_id < b.peer_id; });
  return entries;
}

// Tries the member address first, then the peer's preferred path, then its other paths, and
// returns the member address again when none fits. The result is therefore empty if
// `member_address` was empty and no path qualifies.
std::string preferred_chat_host(ServiceClient& client, std::string_view peer_id, std::string_view member_address) {
  const std::string fallback = address_host(member_address);
  const PeerId wanted(trim_text(peer_id));
  // Peers without a usable address have an empty ID, so an empty `wanted` must not reach the
  // search below.
  if (wanted.empty()) return fallback;
  // This probe can block for its full timeout. When it succeeds, the peer list is not requested at
  // all.
  if (tcp_port_open(fallback, kServicePort)) return fallback;

  const auto peers = fetch_korvane_peers(client);
  const auto peer = std::find_if(peers.begin(), peers.end(), [&](const Json& p) { return peer_address(p) == wanted; });
  if (peer == peers.end()) return fallback;
  const auto paths = peer->find("paths");
  if (paths == peer->end() || !paths->is_array()) return fallback;
  const auto choices = read_paths(*paths);
  // Two passes, so a preferred path wins wherever it stands in the list. Both demand kServicePort:
  // a preferred path on port 40000 loses to an ordinary one on 9993.
  for (const PathChoice& c : choices) {
    if (c.preferred && !c.host.empty() && c.port == kServicePort) return c.host;
  }
  for (const PathChoice& c : choices) {
    if (!c.host.empty() && c.port == kServicePort) return c.host;
  }
  return fallback;
}

std::vector<std::pair<std::string, std::string>> network_choices(const ServiceClient& client) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, network] : client.networks()) {
    const auto name_it = network.find("name");
    const std::string name = name_it != network.end() && name_it->is_string() &&
                                     !name_it->get_ref<const std::string&>().empty()
                                 ? name_it->get<std::string>()
                                 : id;
    const auto status_it = network.find("status");
    const std::string status = status_it != network.end() && status_it->is_string() ? status_it->get<std::string>()
                                                                                    : "";
    std::string label = name + " (" + id + ")";
    if (!status.empty() && status != "OK") label += " \u2014 " + status;
    out.emplace_back(id, std::move(label));
  }
  return out;
}

// A message that names no network matches whenever something is selected, even an empty string.
// One that names a network needs a selection that is not empty, compared through NetworkId.
bool network_ids_match(const std::optional<std::string>& selected, std::string_view message_network_id) {
  if (message_network_id.empty()) return selected.has_value();
  if (!selected || selected->empty()) return false;
  return NetworkId(*selected).is(message_network_id);
}

std::string urlencoding_encode(std::string_view text) { return percent_encode(text); }

}  // namespace korvane::secure_chat::state
