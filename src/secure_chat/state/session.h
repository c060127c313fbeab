#pragma once
// The chat threads kept in memory, and the small texts shown around them.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {
class ServiceClient;
}

namespace korvane::secure_chat::state {

struct ChatLine {
  std::string from;  // "me", "system" or the sender's peer ID
  std::string label;
  std::string text;
  int64_t at_ms = 0;
  bool operator==(const ChatLine&) const = default;
};

class SessionState {
 public:
  SessionState() = default;
  // The thread of a peer (key lower-cased), created empty on first use.
  std::vector<ChatLine>& thread_for(std::string_view peer_id);
  void clear_messages();

  std::unordered_map<std::string, std::vector<ChatLine>> threads;
  bool webhub_connected = false;
};

std::string format_thread(const std::vector<ChatLine>& lines);
std::string format_time(int64_t ms);
std::string self_display_name(const ServiceClient& client);
std::string peer_status_label(bool online);

}  // namespace korvane::secure_chat::state
