// The echo behaviour of simulated peers: every chat message addressed to an
// echo peer gets a reply to its sender, sent back where it came from. A peer
// with a key answers a message sealed for it with a sealed one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "chat.hpp"
#include "outbox.hpp"
#include "world.hpp"

namespace standin {

// The reply, or nothing when the peer does not echo, the sender is unknown,
// or a sealed message does not open with the node's key.
std::optional<Delivery> echo_reply(const World& world, const std::string& peer, const ChatMessage& incoming,
                                   const std::string& from_host);

// The peer's chat public key (unpadded base64url), when it has a key.
std::optional<std::string> peer_public_key(const PeerSpec& peer);

}  // namespace standin
