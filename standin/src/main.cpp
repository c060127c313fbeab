#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli.hpp"
#include "echo.hpp"
#include "net_server.hpp"
#include "request_log.hpp"
#include "service_files.hpp"

namespace {

using namespace standin;

// Milliseconds since the Unix epoch from the wall clock, shared by the world and the request log
// so that their times can be compared.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Without a path the built-in demo text goes through the same parser as a file. Errors from a file
// get its path in front, so a missing one ends up as "scenario: world.json: cannot read".
std::variant<Scenario, ScenarioError> load_scenario(const std::optional<std::string>& path) {
  if (!path) return parse_scenario_text(demo_scenario_text());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return ScenarioError{*path + ": cannot read"};
  std::ostringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_scenario_text(ss.str());
  if (auto* err = std::get_if<ScenarioError>(&parsed)) err->message = *path + ": " + err->message;
  return parsed;
}

// Binds every listener of the world on the given port numbers.
std::optional<std::string> listen_all(NetServer& net, const Scenario& s, Ports& ports) {
  // Every service's hub also answers upgrades at "/" on its API port.
  auto api = net.listen_http("127.0.0.1", ports.api, Listener{}, HubSite{});
  if (!api.error.empty()) return api.error;
  // Stores the port really bound. If 0 was asked for, the later listeners on other addresses must
  // use this same number and not pick their own.
  ports.api = api.port;
  auto hub = net.listen_hub("127.0.0.1", ports.hub, HubSite{});
  if (!hub.error.empty()) return hub.error;
  ports.hub = hub.port;

  std::vector<std::string> hub_addresses;
  if (s.node.ip != "127.0.0.1") {
    auto relay = net.listen_http(s.node.ip, ports.api, Listener{Listener::Kind::own_relay, {}}, HubSite{});
    if (!relay.error.empty()) return relay.error;
    hub_addresses.push_back(s.node.ip);
  }
  if (s.node.webhub_bind) {
    std::string bind = to_lower(*s.node.webhub_bind) == "overlay" ? s.node.ip : *s.node.webhub_bind;
    if (parse_ipv4(bind) && bind != "127.0.0.1" && bind != s.node.ip) hub_addresses.push_back(bind);
  }
  for (const auto& address : hub_addresses) {
    auto b = net.listen_hub(address, ports.hub, HubSite{});
    if (!b.error.empty()) return b.error;
  }
  for (const auto& peer : s.peers) {
    // Peers that do not echo get no socket, so connections to them fail, as the scenario intends.
    if (!echoes(peer.behavior)) continue;
    const bool hub_up = peer.behavior != PeerBehavior::relay_only;
    // A relay-only peer gets neither an upgrade at "/" nor, further down, a hub listener. Both
    // must be left out for its hub to look down.
    auto hub_at_root = hub_up ? std::optional<HubSite>(HubSite{peer.address}) : std::nullopt;
    auto relay = net.listen_http(peer.ip, ports.api, Listener{Listener::Kind::peer_relay, peer.address}, hub_at_root);
    if (!relay.error.empty()) return relay.error;
    if (!hub_up) continue;
    auto b = net.listen_hub(peer.ip, ports.hub, HubSite{peer.address});
    if (!b.error.empty()) return b.error;
  }
  return std::nullopt;
}

// Returns the exit status for every startup failure, so that main can report and leave in one
// statement.
int fail(const std::string& message) {
  std::cerr << "korvane-standin: " << message << "\n";
  return 2;
}

const char* path_name(DeliveryPath p) {
  return p == DeliveryPath::hub ? "hub" : p == DeliveryPath::relay ? "relay" : "nowhere (undelivered)";
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose other end has closed would otherwise raise SIGPIPE and end the
  // process; ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv("KORVANE_SERVICE_HOME");
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc),
                              env ? std::optional<std::string>(env) : std::nullopt);
  if (auto* err = std::get_if<std::string>(&parsed)) return fail(*err + " (see --help)");
  const Options opts = std::get<Options>(parsed);
  if (opts.help) {
    std::cout << help_text();
    return 0;
  }
  if (opts.print_demo) {
    std::cout << demo_scenario_text() << "\n";
    return 0;
  }
  auto loaded = load_scenario(opts.scenario);
  if (auto* err = std::get_if<ScenarioError>(&loaded)) return fail("scenario: " + err->message);
  const Scenario scenario = std::get<Scenario>(loaded);

  // The directory must exist before the token is loaded or created in it.
  if (auto err = ensure_directory(opts.home)) return fail(*err);
  TokenResult token = load_or_create_token(opts.home);
  if (!token.error.empty()) return fail(token.error);

  // The log is given the token because it has to recognise it in order to write "<token>" in its
  // place.
  RequestLog request_log(token.token, now_ms);
  if (auto err = request_log.open(opts.request_log)) return fail(*err);

  boost::asio::io_context ioc;
  // The ports are still unknown here. set_ports fills them in below, before any handler can run.
  World world(scenario, Ports{}, now_ms, [] { return random_hex(32); });
  RelayQueue queue;
  Outbox outbox([](const Delivery& d, DeliveryPath path) {
    std::cerr << "korvane-standin: " << d.message.sender_id << " replied to " << d.message.target_id << " via "
              << path_name(path) << "\n";
  });
  // Shared by the relay and hub paths, so a peer answers alike whichever way a message came. The
  // host it was sent from is where the reply goes.
  auto on_peer_message = [&](const std::string& peer, const ChatMessage& msg, const std::string& host) {
    if (auto reply = echo_reply(world, peer, msg, host)) outbox.submit(*reply);
  };
  Router router(world, queue, token.token, on_peer_message);
  Hub hub(world, token.token, on_peer_message);

  // A picked port must be free on every address of the world; retry when not.
  std::unique_ptr<NetServer> net;
  Ports ports;
  for (int attempt = 0;; ++attempt) {
    net = std::make_unique<NetServer>(ioc, router, hub, &request_log, std::chrono::seconds(opts.hub_ping_seconds));
    ports = Ports{opts.port, opts.webhub_port};
    auto err = listen_all(*net, scenario, ports);
    if (!err) break;
    net->stop();
    if ((opts.port != 0 && opts.webhub_port != 0) || attempt >= 20) return fail("cannot listen: " + *err);
  }
  world.set_ports(ports);
  // The ping probe tries these ports on other hosts, the API port first.
  net->set_probe_ports(ports.api, ports.hub);

  // The port file comes after the configuration: a program waiting for it can then count on
  // local.conf being there and on every listener being bound. Connections made before the loop
  // starts wait in the listen queue.
  if (auto err = write_local_conf(opts.home, ports.hub, scenario.node.webhub_bind)) return fail(*err);
  if (auto err = write_port_file(opts.home, ports.api)) return fail(*err);

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Closing the listeners stops new connections, and stopping the context makes run() return,
  // which ends the loop below.
  signals.async_wait([&](const boost::system::error_code&, int) {
    net->stop();
    ioc.stop();
  });
  for (const auto& peer : scenario.peers) {
    if (auto key = peer_public_key(peer))
      std::cout << "korvane-standin: peer " << peer.address << " key " << *key << "\n";
  }
  std::cout << "korvane-standin: node " << scenario.node.address << ", API http://127.0.0.1:" << ports.api
            << "/, hub ws://127.0.0.1:" << ports.hub << "/, home " << opts.home << std::endl;
  // A failure that escapes one connection's handler must not end the rest.
  for (;;) {
    try {
      // run() may be called again after an exception without a restart. A normal return means the
      // context was stopped, so the loop ends.
      ioc.run();
      break;
    } catch (const std::exception& e) {
      std::cerr << "korvane-standin: internal error: " << e.what() << std::endl;
    }
  }
  // The router and hub run inside the loop that has just ended, so no further reply can be
  // submitted at this point.
  outbox.stop();
  std::cout << "korvane-standin: stopped" << std::endl;
  return 0;
}
