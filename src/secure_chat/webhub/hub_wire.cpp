/*
 * Turns chat data into the hub's JSON frames and reads received frames back into typed values. The
 * writers all go through compact; the readers first require a JSON object and return nothing for
 * frames they do not handle. No state is kept between calls.
 */
#include "secure_chat/webhub/hub_wire.h"

#include <chrono>
#include <limits>

#include "util/text.h"

namespace korvane::secure_chat::webhub {

namespace {

// Invalid UTF-8 in a text (a hand-edited name, say) is replaced rather than
// letting the writer throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Negative integers are kept, while fractions, strings and a missing "at" give `now`. So does
// 9223372036854775808, one past the signed maximum.
int64_t at_or_now(const Json& value, int64_t now) {
  if (!value.is_object()) return now;
  const auto it = value.find("at");
  if (it == value.end()) return now;
  // Must come before the signed test, which also accepts unsigned numbers and would let a huge
  // value convert to a wrong time.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : now;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return now;
}

}  // namespace

// The token "abc" gives {"token":"abc","type":"auth"}: keys come out sorted, whatever order they
// are listed in here.
std::string auth_frame(const std::string& token) { return compact(Json{{"type", "auth"}, {"token", token}}); }

std::string register_frame(const std::string& peer_id, const std::string& network_id) {
  return compact(Json{{"type", "register"}, {"peerId", peer_id}, {"networkId", network_id}});
}

std::string chat_message_frame(const NetworkId& network_id, const PeerId& sender_id, const PeerId& target_id,
                               const std::string& sender_name, const std::string& body) {
  return compact(Json{{"type", "chat_message"},
                      {"networkId", network_id.str()},
                      {"senderId", sender_id.str()},
                      {"targetId", target_id.str()},
                      {"senderName", sender_name},
                      {"body", body}});
}

ChatIncoming chat_incoming_from_json(const Json& value, int64_t now) {
  ChatIncoming in;
  in.network_id = string_member(value, "networkId");
  in.sender_id = string_member(value, "senderId");
  in.sender_name = string_member(value, "senderName");
  in.body = string_member(value, "body");
  in.at = at_or_now(value, now);
  return in;
}

std::optional<HubEvent> read_hub_frame(std::string_view text, int64_t now) {
  const auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string type = string_member(*doc, "type");
  if (type == "chat_message") return HubEvent{HubEvent::Chat{chat_incoming_from_json(*doc, now)}};
  if (type == "chat_delivery") {
    // The message_id stays empty because the frame is matched by target alone.
    return HubEvent{HubEvent::Delivered{string_member(*doc, "targetId"), bool_member(*doc, "delivered"), {}}};
  }
  return std::nullopt;
}

std::optional<bool> read_delivery_answer(std::string_view text) {
  const auto doc = parse_json(text);
  if (!doc || !doc->is_object() || string_member(*doc, "type") != "chat_delivery") return std::nullopt;
  return bool_member(*doc, "delivered");
}

bool is_loopback_host(std::string_view host) {
  const std::string h = trim(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

// Encoding keeps characters such as "&" or "#" in a token from ending the query value early.
std::string hub_auth_target(const std::string& token) { return "/?auth=" + percent_encode(token); }

int64_t now_ms() {
  using namespace std::chrono;
  // Wall-clock time, fit for message stamps; waits use the steady clock, which does not jump when
  // the system time is changed.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace korvane::secure_chat::webhub
