// Chat messages as the relay and the hub carry them, and the queue of
// relayed messages waiting for the local app.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace standin {

struct ChatMessage {
  std::string network_id;
  std::string sender_id;
  std::string target_id;
  std::string sender_name;
  std::string body;
  std::int64_t at = 0;
};

// Reads a relay body or hub "chat_message": texts must be strings when
// present, "targetId" is required, "at" defaults to now.
std::variant<ChatMessage, std::string> read_chat_message(const nlohmann::json& obj, std::int64_t now);

// The relay and poll form: compact, keys in byte order.
nlohmann::json relay_json(const ChatMessage& m);
// The hub form, with "type" "chat_message".
nlohmann::json hub_json(const ChatMessage& m);

// The memory a message holds, roughly: its texts plus a fixed overhead.
std::size_t message_bytes(const ChatMessage& m);

// Bounded in messages and in bytes, so senders cannot grow it without limit.
class RelayQueue {
 public:
  static constexpr std::size_t kMaxMessages = 10000;
  static constexpr std::size_t kMaxBytes = 16u << 20;

  explicit RelayQueue(std::size_t max_messages = kMaxMessages, std::size_t max_bytes = kMaxBytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}
  bool push(ChatMessage m);  // false when full
  // Hands out queued messages once, oldest first: as many as fit in
  // max_bytes, and at least one, so one poll's answer stays small.
  std::deque<ChatMessage> take(std::size_t max_bytes);
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t max_messages_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::deque<ChatMessage> queue_;
};

}  // namespace standin
