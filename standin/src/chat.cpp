/*
 * Checks incoming chat JSON, turns messages back into JSON and holds messages in a bounded queue.
 * read_chat_message gives either a message or an error text. RelayQueue charges each message by
 * message_bytes on the way in and credits the same amount on the way out, so that function must
 * give the same result both times.
 */
#include "chat.hpp"

#include <cstdint>

#include "scenario.hpp"

namespace standin {

using nlohmann::json;

std::variant<ChatMessage, std::string> read_chat_message(const json& obj, std::int64_t now) {
  if (!obj.is_object()) return std::string("a chat message must be a JSON object");
  ChatMessage m;
  const std::pair<const char*, std::string*> fields[] = {{"networkId", &m.network_id},
                                                         {"senderId", &m.sender_id},
                                                         {"targetId", &m.target_id},
                                                         {"senderName", &m.sender_name},
                                                         {"body", &m.body}};
  for (const auto& [key, out] : fields) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    // A missing member leaves its text empty, but a JSON null is refused like other non-strings.
    if (!it->is_string()) return std::string("\"") + key + "\" must be a string";
    *out = it->get<std::string>();
  }
  if (m.target_id.empty()) return std::string("\"targetId\" is required");
  m.network_id = to_lower(m.network_id);
  m.sender_id = to_lower(m.sender_id);
  m.target_id = to_lower(m.target_id);
  auto at = obj.find("at");
  // An unsigned value above INT64_MAX would not survive the conversion. Like a missing, text or
  // fractional "at", it is replaced by `now`.
  const bool fits = at != obj.end() && at->is_number_integer() &&
                    !(at->is_number_unsigned() && at->get<std::uint64_t>() > INT64_MAX);
  m.at = fits ? at->get<std::int64_t>() : now;
  return m;
}

json relay_json(const ChatMessage& m) {
  return json{{"at", m.at},
              {"body", m.body},
              {"networkId", m.network_id},
              {"senderId", m.sender_id},
              {"senderName", m.sender_name},
              {"targetId", m.target_id}};
}

json hub_json(const ChatMessage& m) {
  json j = relay_json(m);
  j["type"] = "chat_message";
  return j;
}

std::size_t message_bytes(const ChatMessage& m) {
  return 128 + m.network_id.size() + m.sender_id.size() + m.target_id.size() + m.sender_name.size() + m.body.size();
}

bool RelayQueue::push(ChatMessage m) {
  const std::size_t size = message_bytes(m);
  // Checked before anything changes, so a refused message leaves the queue and its byte count as
  // they were.
  if (queue_.size() >= max_messages_ || bytes_ + size > max_bytes_) return false;
  bytes_ += size;
  queue_.push_back(std::move(m));
  return true;
}

std::deque<ChatMessage> RelayQueue::take(std::size_t max_bytes) {
  std::deque<ChatMessage> out;
  std::size_t taken = 0;
  while (!queue_.empty()) {
    // Measured before the move below, which may empty the texts and so credit too little.
    const std::size_t size = message_bytes(queue_.front());
    // With two messages of 300 bytes and a limit of 500, the first goes out and the second stays.
    // With a limit of 100 the first still goes, so an oversized message cannot block the queue.
    if (!out.empty() && taken + size > max_bytes) break;
    taken += size;
    bytes_ -= size;
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return out;
}

}  // namespace standin
