// HTTP routing of the service API, the relay of the simulated nodes and the
// single sign-on page. Free of any network code so it can be reasoned about
// on its own; the server turns a PingProbe into a real TCP probe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "chat.hpp"
#include "world.hpp"

namespace standin {

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> auth;  // the "X-OD7-Auth" header
  std::string body;
  std::string remote_ip;
};

struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct PingProbe {
  std::string host;
};

using Outcome = std::variant<Reply, PingProbe>;

// Where a request arrived: the node's full API on 127.0.0.1, the node's relay
// on its overlay address, or the relay of a simulated peer.
struct Listener {
  enum class Kind { own_api, own_relay, peer_relay } kind = Kind::own_api;
  std::string peer;  // peer address for peer_relay
};

class Router {
 public:
  // Called when a simulated peer receives a chat message addressed to it;
  // the host is where the message came from.
  using PeerMessageHook = std::function<void(const std::string& peer, const ChatMessage&, const std::string& host)>;

  Router(World& world, RelayQueue& queue, std::string token, PeerMessageHook hook);

  Outcome handle(const HttpRequest& req, const Listener& where);
  Reply ping_reply(const std::string& host, bool reachable) const;

 private:
  Outcome api(const HttpRequest& req, const std::string& path, const std::string& query);
  Reply relay(const HttpRequest& req, const Listener& where);
  Reply sso_page(const std::string& id, const std::string& query);

  World& world_;
  RelayQueue& queue_;
  std::string token_;
  PeerMessageHook hook_;
};

// Runs one request's handler; any failure inside it answers 500, so no
// request can end the service.
Outcome answer_safely(const std::function<Outcome()>& handler);

Reply json_reply(unsigned status, const nlohmann::json& body);
std::string percent_decode(const std::string& text);
std::optional<std::string> query_value(const std::string& query, const std::string& key);

}  // namespace standin
