// The simulated world: the local node, the other nodes around it and the
// networks they share. Read from a JSON file or taken from the demo world.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

enum class PeerBehavior {
  echo,        // answers every chat message with a reply to its sender
  silent,      // listens nowhere, so probes and deliveries to it fail
  remote,      // a real node elsewhere (another stand-in); only listed
  relay_only,  // its hub is down; its service takes relays and echoes them
  refusing,    // its hub answers every message "delivered": false; relays echo
};

// Whether the peer takes chat messages and answers them with an echo.
bool echoes(PeerBehavior b);

struct PeerSpec {
  std::string address;  // 10 lower-case hex digits
  std::string ip;       // IPv4 literal; echo peers listen on it
  std::string name;
  std::optional<std::string> role = "LEAF";  // nothing: listed without "role"
  PeerBehavior behavior = PeerBehavior::echo;
  // 32-byte seed of the peer's chat key pair, as 64 hex digits; a keyed echo
  // peer answers sealed messages sealed.
  std::optional<std::string> key_seed;
};

struct MemberSpec {
  std::string address;  // a peer's address
  bool authorized = true;
};

struct RouteSpec {
  std::string target;
  std::optional<std::string> via;
};

struct NetworkSpec {
  std::string id;  // 16 lower-case hex digits
  std::string name;
  bool joined = false;  // joined at start
  bool sso = false;     // needs single sign-on after joining
  std::int64_t sso_expiry_seconds = 3600;
  std::string type = "PRIVATE";
  std::string dns_domain;
  std::vector<std::string> assigned_addresses;  // empty: the node's ip
  std::vector<RouteSpec> routes;
  std::vector<MemberSpec> members;
  // Member lists that one endpoint answers instead of "members", keyed by
  // its route pattern, e.g. "/controller/network/{}/member".
  std::map<std::string, std::vector<MemberSpec>> member_lists;
  bool allow_managed = true;
  bool allow_global = false;
  bool allow_default = false;
  bool allow_dns = false;
};

struct NodeSpec {
  std::string address = "a1b2c3d4e5";
  std::string version = "1.14.2";
  std::string ip = "127.0.0.1";  // overlay address; relay and hub listen there too
  std::optional<std::string> webhub_bind;
  // The local app's chat public key (unpadded base64url), so keyed peers can
  // open what it seals for them and seal their answers.
  std::optional<std::string> chat_key;
};

struct Scenario {
  NodeSpec node;
  std::vector<PeerSpec> peers;
  std::vector<NetworkSpec> networks;
  std::vector<std::string> disabled_paths;  // route patterns answering 404
  std::int64_t config_delay_ms = 300;

  const PeerSpec* find_peer(const std::string& address) const;
  const NetworkSpec* find_network(const std::string& id) const;
};

struct ScenarioError {
  std::string message;
};

// Longest sign-on lifetime and start-up delay a scenario may set (a hundred
// years): added to the clock, they stay far from the 64-bit limit.
inline constexpr std::int64_t kMaxScenarioSeconds = 100LL * 365 * 24 * 3600;

// The route patterns whose member lists a scenario may set apart.
const std::vector<std::string>& member_list_patterns();

std::variant<Scenario, ScenarioError> parse_scenario(const nlohmann::json& doc);
std::variant<Scenario, ScenarioError> parse_scenario_text(const std::string& text);
const char* demo_scenario_text();

bool is_hex_id(const std::string& text, std::size_t length);
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
bool is_loopback_ipv4(const std::string& text);
std::string to_lower(std::string text);

}  // namespace standin
