#include "chat.hpp"

#include <cstdint>

#include "scenario.hpp"

namespace standin {

using nlohmann::json;

std::variant<ChatMessage, std::string> read_chat_message(const json& obj, std::int64_t now) {
  if (!obj.is_object()) return std::string("a chat message must be a JSON object");
  ChatMessage m;
  const std::pair<const char*, std::string*> fields[] = {
      {"networkId", &m.network_id}, {"senderId", &m.sender_id}, {"targetId", &m.target_id},
      {"senderName", &m.sender_name}, {"body", &m.body}};
  for (const auto& [key, out] : fields) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (!it->is_string()) return std::string("\"") + key + "\" must be a string";
    *out = it->get<std::string>();
  }
  if (m.target_id.empty()) return std::string("\"targetId\" is required");
  m.network_id = to_lower(m.network_id);
  m.sender_id = to_lower(m.sender_id);
  m.target_id = to_lower(m.target_id);
  auto at = obj.find("at");
  const bool fits = at != obj.end() && at->is_number_integer() &&
                    !(at->is_number_unsigned() && at->get<std::uint64_t>() > INT64_MAX);
  m.at = fits ? at->get<std::int64_t>() : now;
  return m;
}

json relay_json(const ChatMessage& m) {
  return json{{"at", m.at},           {"body", m.body},         {"networkId", m.network_id},
              {"senderId", m.sender_id}, {"senderName", m.sender_name}, {"targetId", m.target_id}};
}

json hub_json(const ChatMessage& m) {
  json j = relay_json(m);
  j["type"] = "chat_message";
  return j;
}

bool RelayQueue::push(ChatMessage m) {
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(m));
  return true;
}

std::deque<ChatMessage> RelayQueue::take_all() {
  std::deque<ChatMessage> out;
  out.swap(queue_);
  return out;
}

}  // namespace standin
