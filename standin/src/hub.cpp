/*
 * Keeps the table of open hub sessions and decides what each incoming text frame does. One Hub
 * serves the node's own hub and those of all simulated peers, told apart by the session's site: an
 * empty peer means the node. On the node's hub a client authenticates, registers peer IDs and then
 * receives messages addressed to them; on a peer's hub a message goes to the hook, which may
 * produce a reply. The connection layer must call on_open before on_text, and on_close before the
 * connection object dies.
 */
#include "hub.hpp"

#include "json_text.hpp"
#include "service_files.hpp"

namespace standin {
namespace {

using nlohmann::json;

std::string error_frame(const std::string& message) { return json_text(json{{"type", "error"}, {"error", message}}); }

// Tells the sender what became of its message, for example
// {"delivered":false,"targetId":"e60c4a7d21","type":"chat_delivery"}.
std::string delivery_frame(const std::string& target, bool delivered) {
  return json_text(json{{"type", "chat_delivery"}, {"targetId", target}, {"delivered", delivered}});
}

}  // namespace

Hub::Hub(World& world, std::string token, PeerMessageHook hook)
    : world_(world), token_(std::move(token)), hook_(std::move(hook)) {}

bool Hub::token_matches(const std::string& candidate) const { return constant_time_equal(candidate, token_); }

void Hub::on_open(const std::shared_ptr<HubConnection>& conn, const HubSite& site, bool authenticated) {
  // The raw pointer is just the lookup key; the weak pointer inside keeps the hub from prolonging
  // the connection's life. A valid token counts on the node's own hub alone, so a session on a
  // peer's hub starts unauthenticated.
  sessions_[conn.get()] = Session{conn, site, authenticated && site.peer.empty(), {}};
}

void Hub::on_close(HubConnection* conn) { sessions_.erase(conn); }

void Hub::on_text(HubConnection* conn, const std::string& text) {
  auto it = sessions_.find(conn);
  if (it == sessions_.end()) return;
  Session& session = it->second;
  // Parsing with exceptions turned off yields a discarded value for bad JSON, which is answered
  // with an error frame while the session stays open.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return conn->send_text(error_frame("expected a JSON object"));
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return conn->send_text(error_frame("missing \"type\""));
  const std::string kind = type->get<std::string>();

  // Chat comes before the authentication checks because other nodes send messages here without
  // holding the token.
  if (kind == "chat_message") return handle_chat(session, conn, doc);
  if (!session.site.peer.empty()) return;  // a simulated peer's hub only takes chat messages
  if (kind == "auth") {
    auto token = doc.find("token");
    if (token == doc.end() || !token->is_string() || !token_matches(token->get<std::string>())) {
      return conn->close_policy();
    }
    session.authenticated = true;
    return;
  }
  if (kind == "register") {
    // Only the local app may claim a peer ID, or anyone could take its messages.
    if (!session.authenticated) return conn->close_policy();
    auto peer = doc.find("peerId");
    if (peer == doc.end() || !peer->is_string() || peer->get<std::string>().empty()) {
      return conn->send_text(error_frame("\"peerId\" must be a non-empty string"));
    }
    // IDs are stored in lower case because deliver_local compares them exactly. A session may
    // register several, and they last until it closes.
    session.peer_ids.push_back(to_lower(peer->get<std::string>()));
    return;
  }
  conn->send_text(error_frame("unknown type"));
}

// Answers every chat message with a delivery frame. A message that cannot be read gets an error
// frame first and then "delivered": false, with the target ID if that much was readable and "" if
// not.
void Hub::handle_chat(Session& from, HubConnection* conn, const json& doc) {
  auto read = read_chat_message(doc, world_.now());
  if (auto* err = std::get_if<std::string>(&read)) {
    auto target = doc.find("targetId");
    const std::string id = target != doc.end() && target->is_string() ? to_lower(target->get<std::string>()) : "";
    conn->send_text(error_frame(*err));
    return conn->send_text(delivery_frame(id, false));
  }
  const ChatMessage& msg = std::get<ChatMessage>(read);
  if (!from.site.peer.empty()) {
    const PeerSpec* peer = world_.scenario().find_peer(from.site.peer);
    const bool refuses = peer != nullptr && peer->behavior == PeerBehavior::refusing;
    // A peer's hub accepts messages for that peer alone; a different target or a refusing peer
    // gets false and the hook is not called.
    const bool mine = msg.target_id == from.site.peer && !refuses;
    // The sender gets its delivery frame before the hook runs, so the confirmation is queued ahead
    // of any reply the hook causes.
    conn->send_text(delivery_frame(msg.target_id, mine));
    if (mine && hook_) hook_(from.site.peer, msg, conn->remote_ip());
    return;
  }
  conn->send_text(delivery_frame(msg.target_id, deliver_local(msg)));
}

bool Hub::deliver_local(const ChatMessage& msg) {
  // Every registered session gets it: a short-lived direct-send connection may
  // have registered the same ID after the app's long-lived session.
  const std::string frame = json_text(hub_json(msg));
  bool delivered = false;
  // send_text must not call on_close from inside this loop, since erasing the current session
  // would invalidate the iterator.
  for (auto& [ptr, session] : sessions_) {
    if (!session.site.peer.empty()) continue;
    bool registered = false;
    // The flag gives a session one copy even when it registered the same ID twice.
    for (const auto& id : session.peer_ids) registered = registered || id == msg.target_id;
    if (!registered) continue;
    if (auto conn = session.conn.lock()) {
      conn->send_text(frame);
      // True means the frame was handed to at least one live connection, not that the client has
      // read it.
      delivered = true;
    }
  }
  return delivered;
}

}  // namespace standin
