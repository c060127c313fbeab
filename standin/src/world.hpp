// Runtime state of the simulated service: joined networks, single sign-on,
// and the JSON answers built from them and from the scenario.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario.hpp"

namespace standin {

struct Ports {
  std::uint16_t api = 0;
  std::uint16_t hub = 0;
};

struct JoinSettings {
  std::optional<bool> allow_managed, allow_global, allow_default, allow_dns;
};

class World {
 public:
  using Clock = std::function<std::int64_t()>;  // ms since the epoch
  using Random = std::function<std::string()>;  // unguessable text

  World(Scenario scenario, Ports ports, Clock clock, Random random);

  const Scenario& scenario() const { return scenario_; }
  const Ports& ports() const { return ports_; }
  void set_ports(Ports ports) { ports_ = ports; }
  std::int64_t now() const { return clock_(); }

  nlohmann::json status_json();
  nlohmann::json networks_json();
  std::optional<nlohmann::json> network_json(const std::string& id);
  nlohmann::json peers_json() const;
  // Members of a joined network as the endpoint with this route pattern
  // lists them (the node itself first); nothing when the network is not joined.
  std::optional<std::vector<nlohmann::json>> members(const std::string& id, const std::string& pattern) const;
  std::optional<nlohmann::json> member(const std::string& id, const std::string& node,
                                       const std::string& pattern) const;

  // Joins, or changes the settings of a joined network.
  void join(const std::string& id, const JoinSettings& settings);
  bool leave(const std::string& id);
  // Completes single sign-on when the nonce matches; false otherwise.
  bool complete_sso(const std::string& id, const std::string& nonce);

  // Addresses a ping probe may connect to: the node's and its peers'.
  bool is_world_address(const std::string& ip) const;
  std::string own_member_ip(const std::string& id) const;

 private:
  struct Joined {
    std::string id;
    NetworkSpec conf;
    std::int64_t joined_at = 0;
    std::int64_t revision = 1;
    std::int64_t revision_at = 0;
    std::string nonce;
    std::int64_t sso_expiry = 0;  // 0: not signed on
  };

  std::string status_of(Joined& net);
  nlohmann::json network_object(Joined& net);
  NetworkSpec generated_network(const std::string& id) const;

  Scenario scenario_;
  Ports ports_;
  Clock clock_;
  Random random_;
  std::map<std::string, Joined> joined_;
  std::int64_t last_clock_ = 0;
};

}  // namespace standin
