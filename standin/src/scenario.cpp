/*
 * Turns scenario JSON into a Scenario, or into one ScenarioError that names the first problem
 * found. parse_scenario_text parses the text and hands it to parse_scenario, which reads the node,
 * the peers and the networks in turn and checks the cross-references last, once the addresses are
 * known and lower-cased. The readers fill objects that already hold the header's defaults, so an
 * optional key left out keeps its default. They return nothing on success, and the first error
 * ends the parse.
 */
#include "scenario.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "secure_chat/crypto/keys.h"

namespace standin {
namespace {

using nlohmann::json;

// Goes through the same format as a scenario file, so it has to satisfy the same checks: the
// "members" entries must name addresses from "peers", and flags left out take the defaults of
// NetworkSpec.
const char* kDemo = R"({
  "node": {"address": "8f3e2a91c4", "version": "1.14.2"},
  "peers": [
    {"address": "e60c4a7d21", "ip": "127.0.0.2", "name": "Echo", "behavior": "echo"},
    {"address": "5d1b9e0f37", "ip": "127.0.0.3", "name": "Quiet Member", "behavior": "silent"}
  ],
  "networks": [
    {"id": "c7d3a1f0e8b24a61", "name": "home-lab", "joined": true,
     "dnsDomain": "home.lab", "members": ["e60c4a7d21", "5d1b9e0f37"],
     "routes": [{"target": "127.0.0.0/8", "via": null}]},
    {"id": "3f5a9c2e71d04b68", "name": "corp-sso", "joined": true, "sso": true,
     "members": ["e60c4a7d21"]}
  ]
})";

// Collects typed fields of one JSON object and remembers only the first failure, prefixed with its
// place, e.g. "peers[0].ip: missing". Reads after a failure still run, so a caller can read all
// its fields and test error once, but must do so before relying on a required value.
struct Reader {
  std::string where;
  std::optional<ScenarioError> error;

  void fail(const std::string& key, const std::string& what) {
    if (!error) error = ScenarioError{where + "." + key + ": " + what};
  }
  // An explicit null counts as absent here, unlike in flag, integer and texts, which reject it as
  // a wrong type. An empty result therefore means absent, null or wrong type; only error tells
  // them apart.
  std::optional<std::string> text(const json& obj, const std::string& key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) fail(key, "missing");
      return std::nullopt;
    }
    if (!it->is_string()) {
      fail(key, "must be a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // Leaves out untouched when the key is absent or wrong, which is how the caller's default
  // survives.
  void flag(const json& obj, const std::string& key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (!it->is_boolean()) return fail(key, "must be true or false");
    out = it->get<bool>();
  }
  // Both bounds are inclusive. Leaving max at INT64_MAX means "no upper limit" and also selects
  // the shorter error text.
  void integer(const json& obj, const std::string& key, std::int64_t& out, std::int64_t min,
               std::int64_t max = INT64_MAX) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    // The type test comes first because get would throw on a string or an object; a number such as
    // 3.0 is a float in JSON terms and is refused.
    if (!it->is_number_integer() || it->get<std::int64_t>() < min || it->get<std::int64_t>() > max) {
      if (max == INT64_MAX) return fail(key, "must be an integer of at least " + std::to_string(min));
      return fail(key, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    out = it->get<std::int64_t>();
  }
  std::vector<std::string> texts(const json& obj, const std::string& key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end()) return out;
    if (!it->is_array()) {
      fail(key, "must be an array of strings");
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        fail(key, "must be an array of strings");
        // One bad element drops the whole list, so no partly read list is returned.
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
};

// A scenario without "node" is valid and runs with the NodeSpec defaults.
std::optional<ScenarioError> read_node(const json& doc, NodeSpec& node) {
  auto it = doc.find("node");
  if (it == doc.end()) return std::nullopt;
  if (!it->is_object()) return ScenarioError{"node: must be an object"};
  Reader r{"node", {}};
  if (auto a = r.text(*it, "address", false)) node.address = to_lower(*a);
  if (auto v = r.text(*it, "version", false)) node.version = *v;
  if (auto ip = r.text(*it, "ip", false)) node.ip = *ip;
  node.webhub_bind = r.text(*it, "webhubBind", false);
  node.chat_key = r.text(*it, "chatKey", false);
  if (r.error) return r.error;
  // Checked here so that a mistyped key is reported at load time instead of surfacing later as a
  // message that cannot be opened.
  if (node.chat_key && !korvane::secure_chat::crypto::decode_key(*node.chat_key)) {
    return ScenarioError{"node.chatKey: must be an Ed25519 public key in unpadded base64url"};
  }
  if (!is_hex_id(node.address, 10)) return ScenarioError{"node.address: must be 10 hex digits"};
  if (!parse_ipv4(node.ip)) return ScenarioError{"node.ip: must be an IPv4 address"};
  return std::nullopt;
}

std::optional<PeerBehavior> behavior_from(const std::string& word) {
  if (word == "echo") return PeerBehavior::echo;
  if (word == "silent") return PeerBehavior::silent;
  if (word == "remote") return PeerBehavior::remote;
  if (word == "relay-only") return PeerBehavior::relay_only;
  if (word == "refusing") return PeerBehavior::refusing;
  return std::nullopt;
}

// The index serves only the error texts. Address and seed are lower-cased before their checks, so
// upper-case input is accepted and later comparisons can be exact.
std::optional<ScenarioError> read_peer(const json& item, std::size_t index, PeerSpec& peer) {
  const std::string where = "peers[" + std::to_string(index) + "]";
  if (!item.is_object()) return ScenarioError{where + ": must be an object"};
  Reader r{where, {}};
  auto address = r.text(item, "address", true);
  auto ip = r.text(item, "ip", true);
  auto behavior = r.text(item, "behavior", false);
  if (auto name = r.text(item, "name", false)) peer.name = *name;
  if (auto seed = r.text(item, "keySeed", false)) peer.key_seed = to_lower(*seed);
  // Three cases: no "role" keeps the default "LEAF", a string replaces it, and null clears it so
  // that the peer is listed without one. Null has to be caught first, because text would report it
  // just like a missing key.
  if (auto role = item.find("role"); role != item.end() && role->is_null()) {
    peer.role = std::nullopt;
  } else if (auto text = r.text(item, "role", false)) {
    peer.role = *text;
  }
  // Past this point address and ip are known to hold values, which makes the dereferences below
  // valid.
  if (r.error) return r.error;
  peer.address = to_lower(*address);
  peer.ip = *ip;
  if (!is_hex_id(peer.address, 10)) return ScenarioError{where + ".address: must be 10 hex digits"};
  if (!parse_ipv4(peer.ip)) return ScenarioError{where + ".ip: must be an IPv4 address"};
  if (peer.key_seed && !is_hex_id(*peer.key_seed, 64)) return ScenarioError{where + ".keySeed: must be 64 hex digits"};
  if (behavior) {
    auto b = behavior_from(*behavior);
    if (!b) return ScenarioError{where + ".behavior: must be echo, silent, remote, relay-only or refusing"};
    peer.behavior = *b;
  }
  // Runs after the address is lower-cased, so a peer with no name, or an empty one, shows its
  // normalized address.
  if (peer.name.empty()) peer.name = peer.address;
  return std::nullopt;
}

std::optional<ScenarioError> read_routes(const json& item, const std::string& where, std::vector<RouteSpec>& routes) {
  auto it = item.find("routes");
  if (it == item.end()) return std::nullopt;
  if (!it->is_array()) return ScenarioError{where + ".routes: must be an array"};
  for (const auto& route : *it) {
    if (!route.is_object() || !route.contains("target") || !route["target"].is_string()) {
      return ScenarioError{where + ".routes: each route needs a string \"target\""};
    }
    RouteSpec conf{route["target"].get<std::string>(), std::nullopt};
    // Anything but a string, null included, leaves via empty, and the network answer then shows it
    // as null.
    if (route.contains("via") && route["via"].is_string()) conf.via = route["via"].get<std::string>();
    routes.push_back(conf);
  }
  return std::nullopt;
}

// A member is a peer address, or {"address": ..., "authorized": false}.
std::optional<ScenarioError> read_members(const json& list, const std::string& where, std::vector<MemberSpec>& out) {
  if (!list.is_array()) return ScenarioError{where + ": must be an array"};
  for (const auto& m : list) {
    MemberSpec member;
    if (m.is_string()) {
      member.address = m.get<std::string>();
    } else if (m.is_object() && m.contains("address") && m["address"].is_string()) {
      member.address = m["address"].get<std::string>();
      if (m.contains("authorized")) {
        if (!m["authorized"].is_boolean()) return ScenarioError{where + ": \"authorized\" must be true or false"};
        member.authorized = m["authorized"].get<bool>();
      }
    } else {
      return ScenarioError{where + ": each member is an address or an object with a string \"address\""};
    }
    // Matches the lower-casing of peer addresses; without it check_references would not find a
    // member written in upper case.
    member.address = to_lower(member.address);
    out.push_back(member);
  }
  return std::nullopt;
}

// Reads the general list and the lists set apart for single endpoints. The keys must equal a known
// pattern literally, with "{}" as the placeholder and not a real network id.
std::optional<ScenarioError> read_member_lists(const json& item, const std::string& where, NetworkSpec& net) {
  if (auto it = item.find("members"); it != item.end()) {
    if (auto err = read_members(*it, where + ".members", net.members)) return err;
  }
  auto it = item.find("memberLists");
  if (it == item.end()) return std::nullopt;
  if (!it->is_object()) return ScenarioError{where + ".memberLists: must be an object"};
  const auto& known = member_list_patterns();
  for (const auto& [pattern, list] : it->items()) {
    if (std::find(known.begin(), known.end(), pattern) == known.end()) {
      return ScenarioError{where + ".memberLists: unknown endpoint " + pattern};
    }
    // Indexing the map creates the entry even when the list is empty, so an empty list still
    // overrides "members" for that endpoint.
    if (auto err = read_members(list, where + ".memberLists[" + pattern + "]", net.member_lists[pattern])) {
      return err;
    }
  }
  return std::nullopt;
}

std::optional<ScenarioError> read_network(const json& item, std::size_t index, NetworkSpec& net) {
  const std::string where = "networks[" + std::to_string(index) + "]";
  if (!item.is_object()) return ScenarioError{where + ": must be an object"};
  Reader r{where, {}};
  auto id = r.text(item, "id", true);
  if (auto name = r.text(item, "name", false)) net.name = *name;
  if (auto type = r.text(item, "type", false)) net.type = *type;
  if (auto dns = r.text(item, "dnsDomain", false)) net.dns_domain = *dns;
  r.flag(item, "joined", net.joined);
  r.flag(item, "sso", net.sso);
  r.flag(item, "allowManaged", net.allow_managed);
  r.flag(item, "allowGlobal", net.allow_global);
  r.flag(item, "allowDefault", net.allow_default);
  r.flag(item, "allowDNS", net.allow_dns);
  // The upper bound keeps the later conversion to milliseconds within 64 bits: 3153600000 seconds
  // become 3153600000000 ms.
  r.integer(item, "ssoExpirySeconds", net.sso_expiry_seconds, 1, kMaxScenarioSeconds);
  net.assigned_addresses = r.texts(item, "assignedAddresses");
  if (r.error) return r.error;
  net.id = to_lower(*id);
  if (!is_hex_id(net.id, 16)) return ScenarioError{where + ".id: must be 16 hex digits"};
  if (auto err = read_member_lists(item, where, net)) return err;
  return read_routes(item, where, net.routes);
}

// Reads an optional array, giving each element a fresh T so that no value carries over from the
// one before. The callback receives the element, its index for error texts and the item to fill.
template <class T, class F>
std::optional<ScenarioError> read_list(const json& doc, const char* key, std::vector<T>& out, F read) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (!it->is_array()) return ScenarioError{std::string(key) + ": must be an array"};
  for (std::size_t i = 0; i < it->size(); ++i) {
    T item;
    if (auto err = read((*it)[i], i, item)) return err;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// Needs the whole scenario, since networks refer to peers. Lists of single endpoints are checked
// together with the general one.
std::optional<ScenarioError> check_references(const Scenario& s) {
  // Starting with the node's own address also stops a peer from reusing it. The node is not a
  // peer, so listing it as a member is an error; World::members adds it by itself.
  std::set<std::string> addresses{s.node.address};
  for (const auto& p : s.peers) {
    if (!addresses.insert(p.address).second) return ScenarioError{"peers: address " + p.address + " used twice"};
  }
  std::set<std::string> ids;
  for (const auto& n : s.networks) {
    if (!ids.insert(n.id).second) return ScenarioError{"networks: id " + n.id + " used twice"};
    std::vector<const MemberSpec*> all;
    for (const auto& m : n.members) all.push_back(&m);
    for (const auto& [pattern, list] : n.member_lists) {
      for (const auto& m : list) all.push_back(&m);
    }
    for (const MemberSpec* m : all) {
      if (!s.find_peer(m->address)) {
        return ScenarioError{"networks: member " + m->address + " of " + n.id + " is not a peer"};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The relay_only and refusing peers count too, because their relay still echoes; silent and remote
// ones do not.
bool echoes(PeerBehavior b) {
  return b == PeerBehavior::echo || b == PeerBehavior::relay_only || b == PeerBehavior::refusing;
}

const std::vector<std::string>& member_list_patterns() {
  static const std::vector<std::string> patterns{
      "/app/api/network/{}/members",      "/api/korvane/network/{}/members",
      "/controller/network/{}/member",    "/unstable/controller/network/{}/member",
      "/controller/network/{}/member/{}", "/unstable/controller/network/{}/member/{}"};
  return patterns;
}

// Compares exactly, so the address must be in lower case. The pointer leads into the peers vector
// and is valid only while that vector is unchanged; find_network works the same way.
const PeerSpec* Scenario::find_peer(const std::string& address) const {
  for (const auto& p : peers) {
    if (p.address == address) return &p;
  }
  return nullptr;
}

const NetworkSpec* Scenario::find_network(const std::string& id) const {
  for (const auto& n : networks) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

std::variant<Scenario, ScenarioError> parse_scenario(const json& doc) {
  if (!doc.is_object()) return ScenarioError{"the scenario must be a JSON object"};
  Scenario s;
  if (auto err = read_node(doc, s.node)) return *err;
  if (auto err = read_list(doc, "peers", s.peers, read_peer)) return *err;
  if (auto err = read_list(doc, "networks", s.networks, read_network)) return *err;
  Reader r{"scenario", {}};
  s.disabled_paths = r.texts(doc, "disabledPaths");
  // The limit is the same hundred years, here in milliseconds.
  r.integer(doc, "configDelayMs", s.config_delay_ms, 0, kMaxScenarioSeconds * 1000);
  if (r.error) return *r.error;
  if (auto err = check_references(s)) return *err;
  return s;
}

std::variant<Scenario, ScenarioError> parse_scenario_text(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return ScenarioError{"the scenario is not valid JSON"};
  return parse_scenario(doc);
}

const char* demo_scenario_text() { return kDemo; }

// Accepts both cases of letters; callers that need lower case convert first.
bool is_hex_id(const std::string& text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned octet = 0;
    // Stopping after three digits keeps octet at 999 or less. In "1.2.3.1234" the last 4 is left
    // over, and the end check below rejects the text.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || octet > 255) return std::nullopt;
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return std::nullopt;
  return value;
}

bool is_loopback_ipv4(const std::string& text) {
  auto v = parse_ipv4(text);
  return v && (*v >> 24) == 127;
}

std::string to_lower(std::string text) {
  // The cast to unsigned char is required, as tolower is undefined for negative char values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace standin
