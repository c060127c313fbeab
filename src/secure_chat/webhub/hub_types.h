#pragma once
// What the chat window and the hub worker exchange over their two channels.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/ids.h"

namespace korvane::secure_chat::webhub {

// One received message, from the hub or from the incoming poll.
struct ChatIncoming {
  NetworkId network_id;
  PeerId sender_id;
  std::string sender_name;
  std::string body;
  int64_t at = 0;  // ms since the Unix epoch
  bool operator==(const ChatIncoming&) const = default;
};

struct HubCommand {
  struct Register {
    // Written as given: the window hands them over in lower case.
    std::string peer_id, network_id;
    bool operator==(const Register&) const = default;
  };
  struct SendChat {
    std::string host;
    std::vector<uint16_t> ports;
    NetworkId network_id;
    PeerId sender_id, target_id;
    std::string sender_name, body;
    // The window's own number for this message, handed back in its Delivered
    // event so a failed direct send can be relayed exactly; never sent out.
    uint64_t message_id = 0;
    bool operator==(const SendChat&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  std::variant<Register, SendChat, Shutdown> value;
  bool operator==(const HubCommand&) const = default;
};

struct HubEvent {
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Chat {
    ChatIncoming message;
    bool operator==(const Chat&) const = default;
  };
  struct Delivered {
    PeerId target_id;
    bool delivered = false;
    // The SendChat's message_id for a direct send; nothing for a report of the hub.
    std::optional<uint64_t> message_id;
    bool operator==(const Delivered&) const = default;
  };

  std::variant<Connected, Disconnected, Chat, Delivered> value;
  bool operator==(const HubEvent&) const = default;
};

}  // namespace korvane::secure_chat::webhub
