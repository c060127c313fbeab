// The echo behaviour of simulated peers: every chat message addressed to an
// echo peer gets a reply to its sender, sent back where it came from.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "chat.hpp"
#include "outbox.hpp"
#include "world.hpp"

namespace standin {

// The reply, or nothing when the peer does not echo or the sender is unknown.
std::optional<Delivery> echo_reply(const World& world, const std::string& peer, const ChatMessage& incoming,
                                   const std::string& from_host);

}  // namespace standin
