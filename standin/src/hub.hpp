// The chat hub's message handling, apart from any socket code. The local app
// opens an authenticated session and registers its peer ID; any node may send
// "chat_message" frames, which go to the registered sessions of "targetId".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chat.hpp"
#include "world.hpp"

namespace standin {

class HubConnection {
 public:
  virtual ~HubConnection() = default;
  virtual void send_text(std::string text) = 0;
  virtual void close_policy() = 0;  // ends the session after a protocol breach
  virtual std::string remote_ip() const = 0;
};

// Which hub a session belongs to: the node's own or a simulated peer's.
struct HubSite {
  std::string peer;  // empty: the node's own hub
};

class Hub {
 public:
  using PeerMessageHook = std::function<void(const std::string& peer, const ChatMessage&, const std::string& host)>;

  Hub(World& world, std::string token, PeerMessageHook hook);

  // The query token, when given, must already have been checked.
  void on_open(const std::shared_ptr<HubConnection>& conn, const HubSite& site, bool authenticated);
  void on_text(HubConnection* conn, const std::string& text);
  void on_close(HubConnection* conn);

  bool token_matches(const std::string& candidate) const;
  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct Session {
    std::weak_ptr<HubConnection> conn;
    HubSite site;
    bool authenticated = false;
    std::vector<std::string> peer_ids;
  };

  void handle_chat(Session& from, HubConnection* conn, const nlohmann::json& doc);
  bool deliver_local(const ChatMessage& msg);

  World& world_;
  std::string token_;
  PeerMessageHook hook_;
  std::map<HubConnection*, Session> sessions_;
};

}  // namespace standin
