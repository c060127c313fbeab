#pragma once
// The hub's JSON messages (compact, keys in byte order) and the small text
// rules around the hub's URLs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secure_chat/webhub/hub_types.h"
#include "util/json.h"

namespace korvane::secure_chat::webhub {

std::string auth_frame(const std::string& token);
std::string register_frame(const std::string& peer_id, const std::string& network_id);
// Name and body go out unchanged; no "at".
std::string chat_message_frame(const NetworkId& network_id, const PeerId& sender_id, const PeerId& target_id,
                               const std::string& sender_name, const std::string& body);

// A received "chat_message" or queued message: texts default to empty, "at" falls back to `now_ms` unless it is an
// integer within the signed 64-bit range.
ChatIncoming chat_incoming_from_json(const Json& value, int64_t now_ms);

// The event for one text frame read on the worker's session; nothing for
// frames that are not a JSON object or have another or no "type".
std::optional<HubEvent> read_hub_frame(std::string_view text, int64_t now_ms);

// "chat_delivery" with "delivered" true: Some(true); with anything else: Some(false);
// any other frame: nothing.
std::optional<bool> read_delivery_answer(std::string_view text);

// Exactly "127.0.0.1", "localhost" or "::1" once surrounding white space is removed.
bool is_loopback_host(std::string_view host);

// The request target of a hub URL: "/?auth={}" with the token encoded.
std::string hub_auth_target(const std::string& token);

int64_t now_ms();

}  // namespace korvane::secure_chat::webhub
