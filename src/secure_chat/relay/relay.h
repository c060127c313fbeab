#pragma once
// Handing a message to the Korvane service on the contact's machine, trying
// every address known for that peer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serviceclient/service_client.h"
#include "util/ids.h"

namespace korvane::secure_chat::relay {

inline constexpr char kRelayPath[] = "/controller/comms/chat/relay";

// Only "queued":true matters in an answer; anything longer is not a relay's.
inline constexpr size_t kRelayAnswerLimit = size_t{64} << 10;

// http://{host}:{port}/controller/comms/chat/relay, IPv6 literals bracketed.
std::string relay_url(const std::string& host, uint16_t port);

// One relay POST to `url` within 4000 ms; the auth header only when `token` is
// given and not empty. (0, "") when no answer came or it was longer than
// kRelayAnswerLimit; an answer that is not UTF-8 text keeps its status with an
// empty body.
RequestResult post_relay(const std::string& url, const std::optional<std::string>& token, const std::string& body);

// post_relay to `host` on `port`; (0, "") without a request when the host is
// not a plain host name or address.
RequestResult post_relay_url(const std::string& host, uint16_t port, const std::optional<std::string>& token,
                             const std::string& body);

// Exactly status 200 with the raw text "queued":true somewhere in the body.
bool relay_delivered(const RequestResult& answer);

// The relay request body: compact, keys in byte order.
std::string relay_body(int64_t at, const NetworkId& network_id, const PeerId& sender_id, const std::string& sender_name,
                       const PeerId& target_id, const std::string& body);

// Appends the part of `text` before its first "/", trimmed, unless it is
// empty or already listed.
void push_unique_host(std::vector<std::string>& hosts, std::string_view text);

// The hosts of the peer's physical paths, from the first "/peer" entry of that peer.
std::vector<std::string> peer_path_hosts(ServiceClient& client, const PeerId& peer_id);

// The candidate list: the preferred host, the member address, then the path hosts.
std::vector<std::string> relay_candidate_hosts(const std::string& preferred_host,
                                               const std::optional<std::string>& member_address,
                                               const std::vector<std::string>& path_hosts);

// True when one relay post counted as delivered. Every host is addressed on
// the local service's own port. For a loopback host the first post, with the
// token, goes to the address the client discovered its service at (whatever
// spelling of loopback the host uses); no other post carries the token. The
// IDs go into the member lookup's path as given.
bool relay_chat_to_peer_paths(ServiceClient& client, const std::string& network_id, const std::string& sender_id,
                              const std::string& sender_name, const std::string& target_id,
                              const std::string& preferred_host, const std::string& body);

}  // namespace korvane::secure_chat::relay
