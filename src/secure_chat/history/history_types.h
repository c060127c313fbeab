#pragma once
// The lines of the chat history as the window and the store exchange them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/ids.h"

namespace korvane::secure_chat::history {

enum class Direction { Incoming, Outgoing, Notice };

enum class DeliveryState {
  Sending,            // handed to a delivery path, no answer yet
  Delivered,          // the peer's hub confirmed it
  Relayed,            // queued at the peer's service
  NotDelivered,       // every path failed; can be sent again
  WaitingForService,  // held until the local service answers again
  Received,           // an incoming line or a notice
};

// A conversation: one contact on one network.
struct ThreadKey {
  NetworkId network_id;
  PeerId peer_id;
  bool operator==(const ThreadKey&) const = default;
};

// A line to be stored. Texts are kept byte for byte as received.
struct NewLine {
  ThreadKey thread;
  Direction direction = Direction::Incoming;
  std::string sender_id;
  std::string sender_name;
  int64_t at_ms = 0;
  std::optional<std::string> message_id;
  std::string text;
  DeliveryState state = DeliveryState::Received;
  std::optional<std::string> verification;
  bool unread = false;
};

struct StoredLine {
  int64_t row_id = 0;
  ThreadKey thread;
  Direction direction = Direction::Incoming;
  std::string sender_id;
  std::string sender_name;
  int64_t at_ms = 0;
  std::optional<std::string> message_id;
  std::string text;
  DeliveryState state = DeliveryState::Received;
  std::optional<std::string> verification;
  bool unread = false;
  bool operator==(const StoredLine&) const = default;
};

// What append did: the new line's row, or the row of the line it duplicates.
struct Appended {
  int64_t row_id = 0;
  bool duplicate = false;
  bool operator==(const Appended&) const = default;
};

enum class DuplicatePolicy { Keep, Skip };

struct ThreadUnread {
  ThreadKey thread;
  int64_t count = 0;
  bool operator==(const ThreadUnread&) const = default;
};

// The words stored in the database; unknown words read back as the tolerant
// default (Incoming, Received).
std::string_view direction_word(Direction direction);
std::string_view state_word(DeliveryState state);
Direction direction_from_word(std::string_view word);
DeliveryState state_from_word(std::string_view word);

}  // namespace korvane::secure_chat::history
