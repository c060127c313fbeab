/*
 * Holds the networks the node has joined and builds the JSON answers about the node, its networks,
 * members and peers. Each joined network is a copy of its scenario entry plus its own state: join
 * time, revision, nonce and sign-on expiry. No timer runs; the status is worked out from the clock
 * whenever a network is read, so status_json and networks_json change state although they look
 * like queries. A network goes from requesting its configuration to either OK or awaiting sign-on,
 * and complete_sso moves it on from there.
 */
#include "world.hpp"

#include <algorithm>
#include <cstdio>

#include "service_files.hpp"

namespace standin {
namespace {

using nlohmann::json;

constexpr std::int64_t kRevisionEveryMs = 7000;

// Used for values that should look arbitrary yet stay the same for the same text on each run; the
// multiplication wraps around by design of unsigned arithmetic.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Fills the last five octets from the low 40 bits of the hash. The fixed 5e marks a locally
// administered unicast address, so it cannot clash with a vendor's.
std::string mac_for(const std::string& seed) {
  std::uint64_t h = fnv1a(seed);
  char buf[32];
  std::snprintf(buf, sizeof buf, "5e:%02x:%02x:%02x:%02x:%02x", unsigned(h & 0xff), unsigned((h >> 8) & 0xff),
                unsigned((h >> 16) & 0xff), unsigned((h >> 24) & 0xff), unsigned((h >> 32) & 0xff));
  return buf;
}

std::string with_prefix(const std::string& ip) { return ip + (is_loopback_ipv4(ip) ? "/8" : "/24"); }

std::string host_part(const std::string& address) { return address.substr(0, address.find('/')); }

json member_object(const std::string& network, const std::string& node, const std::string& ip, const std::string& name,
                   bool authorized) {
  return json{{"id", node},
              {"nodeId", node},
              {"networkId", network},
              {"authorized", authorized},
              {"ipAssignments", json::array({ip})},
              {"name", name}};
}

}  // namespace

World::World(Scenario scenario, Ports ports, Clock clock, Random random)
    : scenario_(std::move(scenario)), ports_(ports), clock_(std::move(clock)), random_(std::move(random)) {
  for (const auto& net : scenario_.networks) {
    if (!net.joined) continue;
    // Dating the join back by the delay makes these networks configured at once: with the clock at
    // 10000 and a delay of 300, joined_at is 9700 and the waiting time ends at 10000.
    Joined j{net.id, net, clock_() - scenario_.config_delay_ms, 1, clock_(), random_(), 0};
    joined_.emplace(net.id, j);
  }
}

json World::status_json() {
  // The clock moves on every answer, even two in the same millisecond.
  last_clock_ = std::max(last_clock_ + 1, clock_());
  json listening = json::array({"127.0.0.1/" + std::to_string(ports_.api)});
  // A node on the default address would otherwise be listed twice.
  if (scenario_.node.ip != "127.0.0.1") listening.push_back(scenario_.node.ip + "/" + std::to_string(ports_.api));
  json settings{{"primaryPort", ports_.api}, {"listeningOn", listening}, {"allowTcpFallbackRelay", true}};
  if (scenario_.node.webhub_bind) settings["webhubBind"] = *scenario_.node.webhub_bind;
  return json{{"address", scenario_.node.address},
              {"version", scenario_.node.version},
              {"online", true},
              {"clock", last_clock_},
              {"tcpFallbackActive", false},
              {"config", json{{"settings", settings}}}};
}

// The order matters: the configuration delay hides everything else, and sign-on counts only for
// networks that need it. May reset the expiry and replace the nonce.
std::string World::status_of(Joined& net) {
  const std::int64_t now = clock_();
  if (now < net.joined_at + scenario_.config_delay_ms) return "REQUESTING_CONFIGURATION";
  if (!net.conf.sso) return "OK";
  if (net.sso_expiry > now) return "OK";
  // Zero means that no sign-on is on record. Clearing the expiry makes the renewal happen once, so
  // the nonce, and with it the URL, stays the same while the user is signing in.
  if (net.sso_expiry != 0) {
    // An expired sign-on needs a fresh one, through a new URL.
    net.sso_expiry = 0;
    net.nonce = random_();
  }
  return "AUTHENTICATION_REQUIRED";
}

json World::network_object(Joined& net) {
  const std::int64_t now = clock_();
  // The revision grows by at most one per read, however long the pause: a read after 21 seconds
  // adds 1, not 3.
  if (now - net.revision_at >= kRevisionEveryMs) {
    net.revision += 1;
    net.revision_at = now;
  }
  // Must come before the nonce and the expiry are used below, since it may change both.
  const std::string status = status_of(net);
  // Until then the name, DNS domain, addresses and routes are reported empty.
  const bool configured = status != "REQUESTING_CONFIGURATION";
  json addresses = json::array();
  json routes = json::array();
  if (configured) {
    if (net.conf.assigned_addresses.empty()) {
      addresses.push_back(with_prefix(scenario_.node.ip));
    } else {
      for (const auto& a : net.conf.assigned_addresses) addresses.push_back(a);
    }
    for (const auto& r : net.conf.routes) {
      routes.push_back(
          json{{"target", r.target}, {"via", r.via ? json(*r.via) : json(nullptr)}, {"flags", 0}, {"metric", 0}});
    }
  }
  const std::string url = status == "AUTHENTICATION_REQUIRED" ? "http://127.0.0.1:" + std::to_string(ports_.api) +
                                                                    "/sso/" + net.id + "?nonce=" + net.nonce
                                                              : "";
  // Gives a number from 1000 to 9999 that depends only on the network id, so the device name
  // survives leaving and joining again.
  const std::uint64_t device = 1000 + fnv1a(net.id) % 9000;
  return json{{"id", net.id},
              {"nwid", net.id},
              {"name", configured ? net.conf.name : ""},
              {"status", status},
              {"type", net.conf.type},
              {"mac", mac_for(net.id + scenario_.node.address)},
              {"mtu", 2800},
              {"portDeviceName", "feth" + std::to_string(device)},
              {"allowManaged", net.conf.allow_managed},
              {"allowGlobal", net.conf.allow_global},
              {"allowDefault", net.conf.allow_default},
              {"allowDNS", net.conf.allow_dns},
              {"dns", json{{"domain", configured ? net.conf.dns_domain : ""}, {"servers", json::array()}}},
              {"assignedAddresses", addresses},
              {"routes", routes},
              {"ssoEnabled", net.conf.sso},
              {"authenticationURL", url},
              {"authenticationExpiryTime", net.sso_expiry},
              {"netconfRevision", net.revision}};
}

json World::networks_json() {
  json out = json::array();
  for (auto& [id, net] : joined_) out.push_back(network_object(net));
  return out;
}

std::optional<json> World::network_json(const std::string& id) {
  auto it = joined_.find(id);
  if (it == joined_.end()) return std::nullopt;
  return network_object(it->second);
}

json World::peers_json() const {
  json out = json::array();
  for (const auto& p : scenario_.peers) {
    json paths = json::array();
    // A silent peer is still listed, but with no path and a latency of -1.
    if (p.behavior != PeerBehavior::silent) {
      paths.push_back(json{{"address", p.ip + "/" + std::to_string(ports_.api)},
                           {"preferred", true},
                           {"active", true},
                           {"expired", false}});
    }
    json peer{{"address", p.address},
              {"version", scenario_.node.version},
              {"latency", p.behavior == PeerBehavior::silent ? -1 : 1},
              {"paths", paths}};
    if (p.role) peer["role"] = *p.role;
    out.push_back(std::move(peer));
  }
  return out;
}

// Members carry a bare address, so the prefix length of the first assigned address is cut off.
std::string World::own_member_ip(const std::string& id) const {
  auto it = joined_.find(id);
  if (it != joined_.end() && !it->second.conf.assigned_addresses.empty()) {
    return host_part(it->second.conf.assigned_addresses.front());
  }
  return scenario_.node.ip;
}

// Returns nothing for a network that is not joined. Otherwise the node itself comes first,
// followed by the list set apart for this pattern or, without one, the general list.
std::optional<std::vector<json>> World::members(const std::string& id, const std::string& pattern) const {
  auto it = joined_.find(id);
  if (it == joined_.end()) return std::nullopt;
  const NetworkSpec& conf = it->second.conf;
  auto own = conf.member_lists.find(pattern);
  const auto& listed = own != conf.member_lists.end() ? own->second : conf.members;
  std::vector<json> out{member_object(id, scenario_.node.address, own_member_ip(id), "this node", true)};
  for (const auto& m : listed) {
    const PeerSpec* peer = scenario_.find_peer(m.address);
    if (peer) out.push_back(member_object(id, peer->address, peer->ip, peer->name, m.authorized));
  }
  return out;
}

// Searches the same list as members, so a node missing from an endpoint's own list is not found
// there even if the general list has it.
std::optional<json> World::member(const std::string& id, const std::string& node, const std::string& pattern) const {
  auto list = members(id, pattern);
  if (!list) return std::nullopt;
  for (const auto& m : *list) {
    if (m["id"] == node) return m;
  }
  return std::nullopt;
}

// Serves ids the scenario does not know. The id must have at least 10 characters, or substr
// throws; "c7d3a1f0e8b24a61" gives "net-b24a61".
NetworkSpec World::generated_network(const std::string& id) const {
  NetworkSpec conf;
  conf.id = id;
  conf.name = "net-" + id.substr(10);
  return conf;
}

// Joining again keeps the join time, nonce and sign-on and only applies the given settings. After
// leave the entry is gone, so a new join starts from the scenario's values and waits out the
// delay.
void World::join(const std::string& id, const JoinSettings& s) {
  auto it = joined_.find(id);
  if (it == joined_.end()) {
    const NetworkSpec* known = scenario_.find_network(id);
    Joined j{id, known ? *known : generated_network(id), clock_(), 1, clock_(), random_(), 0};
    it = joined_.emplace(id, j).first;
  }
  NetworkSpec& conf = it->second.conf;
  // Changes the copy in joined_, never the scenario; a setting not given keeps its current value.
  if (s.allow_managed) conf.allow_managed = *s.allow_managed;
  if (s.allow_global) conf.allow_global = *s.allow_global;
  if (s.allow_default) conf.allow_default = *s.allow_default;
  if (s.allow_dns) conf.allow_dns = *s.allow_dns;
}

bool World::leave(const std::string& id) { return joined_.erase(id) > 0; }

bool World::complete_sso(const std::string& id, const std::string& nonce) {
  auto it = joined_.find(id);
  if (it == joined_.end() || !it->second.conf.sso) return false;
  Joined& net = it->second;
  // status_of runs first because it replaces the nonce of an expired sign-on, which makes an old
  // URL fail. After a success the status is OK, so the same nonce does not work a second time.
  if (status_of(net) != "AUTHENTICATION_REQUIRED" || !constant_time_equal(nonce, net.nonce)) return false;
  // Seconds become milliseconds to match the clock: 3600 adds 3600000.
  net.sso_expiry = clock_() + net.conf.sso_expiry_seconds * 1000;
  return true;
}

// Any loopback address counts, even one that no peer uses; other addresses must match the node,
// its hub bind address or a peer as exact text.
bool World::is_world_address(const std::string& ip) const {
  if (is_loopback_ipv4(ip)) return true;
  if (ip == scenario_.node.ip) return true;
  if (scenario_.node.webhub_bind && ip == *scenario_.node.webhub_bind) return true;
  for (const auto& p : scenario_.peers) {
    if (p.ip == ip) return true;
  }
  return false;
}

}  // namespace standin
