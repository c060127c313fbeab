/*
 * Turns one HTTP request into an answer from the simulated service. Relayed chat messages are
 * handled first, whatever the listener; everything else is limited to the node's own API, where
 * sign-on pages come before the token check and the JSON API after it. State lives in the world
 * and the relay queue: a relay post puts a message in the queue and a later poll takes it out. A
 * ping does no network work here, but may come back as a probe for the caller to carry out. Bad
 * input becomes an error reply with a 4xx status.
 */
#include "router.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "json_text.hpp"
#include "service_files.hpp"

namespace standin {
namespace {

using nlohmann::json;

// One poll answers at most about this much; the rest waits for the next poll.
constexpr std::size_t kPollBytes = 4u << 20;

// Starts at index 1 because the path is expected to begin with a slash. Empty segments are kept:
// "/a/b" gives "a" and "b", "/a/" gives "a" and "", so a trailing slash makes a different path.
// Segments are not percent-decoded.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Matches "/a/{}/b" style patterns; captures the {} segments.
std::optional<std::vector<std::string>> match(const std::string& pattern, const std::vector<std::string>& segs) {
  auto parts = split_path(pattern);
  if (parts.size() != segs.size()) return std::nullopt;
  std::vector<std::string> captured;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "{}") {
      // A placeholder needs some text, so "/network/" doesn't match "/network/{}".
      if (segs[i].empty()) return std::nullopt;
      captured.push_back(segs[i]);
    } else if (parts[i] != segs[i]) {
      return std::nullopt;
    }
  }
  return captured;
}

Reply error_reply(unsigned status, const std::string& message) { return json_reply(status, json{{"error", message}}); }

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Gives the settings, or an error text for a 400 reply. A key that is absent stays unset, which
// differs from false; an unknown key is ignored, and a null value is refused because it isn't a
// boolean.
std::variant<JoinSettings, std::string> read_join_body(const std::string& body) {
  JoinSettings s;
  if (trim(body).empty()) return s;  // a saved network without settings rejoins with an empty body
  // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
  // before the object check to get its own message.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::string("body is not valid JSON");
  if (!doc.is_object()) return std::string("body must be a JSON object");
  const std::pair<const char*, std::optional<bool>*> keys[] = {{"allowManaged", &s.allow_managed},
                                                               {"allowGlobal", &s.allow_global},
                                                               {"allowDefault", &s.allow_default},
                                                               {"allowDNS", &s.allow_dns}};
  for (const auto& [key, out] : keys) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_boolean()) return std::string("\"") + key + "\" must be true or false";
    *out = it->get<bool>();
  }
  return s;
}

std::string html_page(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" + title +
         "</h1><p>" + text + "</p></body></html>";
}

}  // namespace

// Any exception from the handler becomes a plain 500. The body is a fixed literal, so this path
// doesn't depend on building JSON, which may be what failed.
Outcome answer_safely(const std::function<Outcome()>& handler) {
  try {
    return handler();
  } catch (...) {
    return Reply{500, "application/json", R"({"error":"internal error"})"};
  }
}

Reply json_reply(unsigned status, const json& body) { return Reply{status, "application/json", json_text(body)}; }

// Decodes in query style, where "+" means a space: "a%20b+c" becomes "a b c". A percent sign
// without two hex digits after it is kept as it stands, so "100%" is unchanged.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The casts are needed because isxdigit is undefined for negative char values.
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first matching key wins. A key with no "=" gives an empty string, while a missing key gives
// nullopt, and callers rely on that difference.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    std::size_t eq = pair.find('=');
    // Decoding follows the split at "&" and "=", so an encoded "%26" stays inside its value:
    // "a=x%26y" gives "x&y" for a.
    if (percent_decode(pair.substr(0, eq)) == key) {
      return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

Router::Router(World& world, RelayQueue& queue, std::string token, PeerMessageHook hook)
    : world_(world), queue_(queue), token_(std::move(token)), hook_(std::move(hook)) {}

Outcome Router::handle(const HttpRequest& req, const Listener& where) {
  const std::size_t q = req.target.find('?');
  const std::string path = req.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  if (path.empty() || path[0] != '/') return error_reply(400, "bad request target");

  // Comes before the listener check because a simulated peer's relay port has to answer this path
  // too. The token isn't consulted for it.
  if (path == "/controller/comms/chat/relay") {
    if (req.method != "POST") return error_reply(405, "method not allowed");
    return relay(req, where);
  }
  if (where.kind != Listener::Kind::own_api) return error_reply(404, "not found");

  auto segs = split_path(path);
  // Comes before the token check: a sign-on link is proved by the nonce in its query. An empty
  // network ID doesn't match and falls through to the token check.
  if (auto m = match("/sso/{}", segs)) {
    if (req.method != "GET") return error_reply(405, "method not allowed");
    return sso_page(to_lower((*m)[0]), query);
  }
  // The presence test guards the dereference, and the constant-time comparison keeps timing from
  // showing how much of a guess was right.
  if (!req.auth || !constant_time_equal(*req.auth, token_)) return error_reply(401, "unauthorized");
  return api(req, path, query);
}

// A well-formed message for someone else gets a 200 with queued false, not an error. On a
// simulated peer's port the message goes to the hook and counts as queued even if no hook is set;
// on the node's own port the answer is whatever the queue's push returned.
Reply Router::relay(const HttpRequest& req, const Listener& where) {
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded()) return error_reply(400, "body is not valid JSON");
  auto read = read_chat_message(doc, world_.now());
  if (auto* err = std::get_if<std::string>(&read)) return error_reply(400, *err);
  const ChatMessage& msg = std::get<ChatMessage>(read);

  if (where.kind == Listener::Kind::peer_relay) {
    if (msg.target_id != where.peer) return json_reply(200, json{{"queued", false}});
    if (hook_) hook_(where.peer, msg, req.remote_ip);
    return json_reply(200, json{{"queued", true}});
  }
  if (msg.target_id != world_.scenario().node.address) return json_reply(200, json{{"queued", false}});
  return json_reply(200, json{{"queued", queue_.push(msg)}});
}

Reply Router::sso_page(const std::string& id, const std::string& query) {
  auto nonce = query_value(query, "nonce");
  // A missing nonce is ruled out first, so the world is asked to complete a sign-on only when
  // there is one.
  if (!nonce || !world_.complete_sso(id, *nonce)) {
    Reply r{404, "text/html; charset=utf-8",
            html_page("Sign-on link not valid", "This sign-on link is unknown or was already used.")};
    return r;
  }
  return Reply{200, "text/html; charset=utf-8",
               html_page("Signed on", "You are signed on to network " + id + ". You can close this window.")};
}

// Tries the routes in order, and each failed attempt leaves a trace in two flags, from which the
// end of the method picks 404 or 405. Replies therefore have to return at once, and the fallback
// must stay last.
Outcome Router::api(const HttpRequest& req, const std::string& path, const std::string& query) {
  auto segs = split_path(path);
  const auto& disabled = world_.scenario().disabled_paths;
  auto is_disabled = [&](const std::string& pattern) {
    return std::find(disabled.begin(), disabled.end(), pattern) != disabled.end();
  };
  bool path_known = false;
  bool path_disabled = false;
  // Records that the path exists before looking at the method. Disabling works by pattern, not by
  // method, so listing "/network/{}" turns off its GET, POST and DELETE together.
  auto route = [&](const char* method, const std::string& pattern) -> std::optional<std::vector<std::string>> {
    auto m = match(pattern, segs);
    if (!m) return std::nullopt;
    path_known = true;
    if (is_disabled(pattern)) path_disabled = true;
    if (req.method != method || path_disabled) return std::nullopt;
    return m;
  };
  // Lowercases the caller's string in place, so the world lookups that follow use the lowercase
  // form. The ID must be 16 hex digits.
  auto valid_network = [](std::string& id) {
    id = to_lower(id);
    return is_hex_id(id, 16);
  };

  if (route("GET", "/status")) return json_reply(200, world_.status_json());
  if (route("GET", "/network")) return json_reply(200, world_.networks_json());
  if (auto m = route("GET", "/network/{}")) {
    std::string id = (*m)[0];
    if (!valid_network(id)) return error_reply(400, "malformed network ID");
    auto net = world_.network_json(id);
    return net ? json_reply(200, *net) : error_reply(404, "network not joined");
  }
  if (auto m = route("POST", "/network/{}")) {
    std::string id = (*m)[0];
    if (!valid_network(id)) return error_reply(400, "malformed network ID");
    auto settings = read_join_body(req.body);
    if (auto* err = std::get_if<std::string>(&settings)) return error_reply(400, *err);
    world_.join(id, std::get<JoinSettings>(settings));
    // The dereference relies on join() having just added the network, so network_json must find
    // it.
    return json_reply(200, *world_.network_json(id));
  }
  if (auto m = route("DELETE", "/network/{}")) {
    std::string id = (*m)[0];
    if (!valid_network(id)) return error_reply(400, "malformed network ID");
    return world_.leave(id) ? json_reply(200, json{{"result", true}}) : error_reply(404, "network not joined");
  }
  for (const char* p : {"/peer", "/app/api/peers", "/api/korvane/peers"}) {
    if (route("GET", p)) return json_reply(200, world_.peers_json());
  }
  for (const char* p : {"/app/api/network/{}/members", "/api/korvane/network/{}/members",
                        "/controller/network/{}/member", "/unstable/controller/network/{}/member"}) {
    if (auto m = route("GET", p)) {
      std::string id = (*m)[0];
      if (!valid_network(id)) return error_reply(400, "malformed network ID");
      // The pattern goes along with the ID, so the world knows which of the paths was asked for.
      auto list = world_.members(id, p);
      if (!list) return error_reply(404, "network not joined");
      // Parentheses matter here: with braces the JSON library could wrap the list in another
      // array.
      json arr(*list);
      // Searching backwards from position 0 is a prefix test. The "/app" and "/api" paths get the
      // list inside a "data" object, the controller paths a bare array.
      const bool wrapped = std::string(p).rfind("/controller", 0) != 0 && std::string(p).rfind("/unstable", 0) != 0;
      return json_reply(200, wrapped ? json{{"data", arr}} : arr);
    }
  }
  for (const char* p : {"/controller/network/{}/member/{}", "/unstable/controller/network/{}/member/{}"}) {
    if (auto m = route("GET", p)) {
      std::string id = (*m)[0];
      if (!valid_network(id)) return error_reply(400, "malformed network ID");
      auto member = world_.member(id, to_lower((*m)[1]), p);
      return member ? json_reply(200, *member) : error_reply(404, "no such member");
    }
  }
  if (route("GET", "/app/api/webrtc-config")) {
    return json_reply(200, json{{"webhubPort", world_.ports().hub}});
  }
  if (route("GET", "/controller/comms/ping")) {
    auto host = query_value(query, "host");
    if (!host) return error_reply(400, "missing host");
    // Only loopback and the simulated world are ever probed.
    if (!parse_ipv4(*host) || !world_.is_world_address(*host)) return ping_reply(*host, false);
    // The probe is left to the caller, since finding out whether a host answers takes network time
    // that this method doesn't spend.
    return PingProbe{*host};
  }
  if (route("GET", "/controller/comms/chat/incoming")) {
    auto peer = query_value(query, "peerId");
    if (!peer) return error_reply(400, "missing peerId");
    json messages = json::array();
    // Another peer's ID gets an empty list and leaves the queue untouched. Only the query side is
    // lowercased, so the node's address must already be lowercase in the scenario.
    if (to_lower(*peer) == world_.scenario().node.address) {
      for (const auto& m : queue_.take(kPollBytes)) messages.push_back(relay_json(m));
    }
    return json_reply(200, json{{"messages", messages}});
  }
  // A disabled path looks as if it didn't exist, whatever the method. A known path with the wrong
  // method, such as PUT on "/status", goes on to the 405.
  if (path_disabled || !path_known) return error_reply(404, "not found");
  return path_known ? error_reply(405, "method not allowed") : error_reply(404, "not found");
}

Reply Router::ping_reply(const std::string& host, bool reachable) const {
  return json_reply(200, json{{"host", host}, {"reachable", reachable}});
}

}  // namespace standin
