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

class RelayQueue {
 public:
  explicit RelayQueue(std::size_t capacity = 10000) : capacity_(capacity) {}
  bool push(ChatMessage m);  // false when full
  // Hands out every queued message once, oldest first.
  std::deque<ChatMessage> take_all();
  std::size_t size() const { return queue_.size(); }

 private:
  std::size_t capacity_;
  std::deque<ChatMessage> queue_;
};

}  // namespace standin
