/*
 * Translates directions and delivery states to the words kept in the database and back, using one
 * table per enum for both ways so they can't disagree.
 */
#include "secure_chat/history/history_types.h"

#include <array>
#include <utility>

namespace korvane::secure_chat::history {

namespace {

// Existing rows hold these words, so changing one makes old lines read back as the fallback. A new
// enumerator needs an entry and a larger array size.
constexpr std::array<std::pair<Direction, std::string_view>, 3> kDirections{{
    {Direction::Incoming, "in"},
    {Direction::Outgoing, "out"},
    {Direction::Notice, "notice"},
}};

constexpr std::array<std::pair<DeliveryState, std::string_view>, 6> kStates{{
    {DeliveryState::Sending, "sending"},
    {DeliveryState::Delivered, "delivered"},
    {DeliveryState::Relayed, "relayed"},
    {DeliveryState::NotDelivered, "not_delivered"},
    {DeliveryState::WaitingForService, "waiting_for_service"},
    {DeliveryState::Received, "received"},
}};

template <class Table, class Value>
std::string_view word_of(const Table& table, Value value) {
  for (const auto& [v, word] : table) {
    if (v == value) return word;
  }
  // A value missing from the table gets the first entry's word: "in" or "sending".
  return table[0].second;
}

template <class Table, class Value>
Value value_of(const Table& table, std::string_view word, Value fallback) {
  for (const auto& [v, w] : table) {
    if (w == word) return v;
  }
  // For example, the state word "seen" matches no entry and reads as Received.
  return fallback;
}

}  // namespace

std::string_view direction_word(Direction direction) { return word_of(kDirections, direction); }
std::string_view state_word(DeliveryState state) { return word_of(kStates, state); }
Direction direction_from_word(std::string_view word) { return value_of(kDirections, word, Direction::Incoming); }
DeliveryState state_from_word(std::string_view word) { return value_of(kStates, word, DeliveryState::Received); }

}  // namespace korvane::secure_chat::history
