#include "secure_chat/state/session.h"

#include <cstdio>
#include <ctime>

#include "secure_chat/state/chat_text.h"
#include "serviceclient/service_client.h"

namespace korvane::secure_chat::state {

std::vector<ChatLine>& SessionState::thread_for(std::string_view peer_id) { return threads[lower_text(peer_id)]; }

void SessionState::clear_messages() { threads.clear(); }

std::string format_thread(const std::vector<ChatLine>& lines) {
  if (lines.empty()) return "No messages yet \u2014 start the conversation";
  std::string out;
  for (const ChatLine& line : lines) out += "[" + format_time(line.at_ms) + "] " + line.label + ": " + line.text + "\n";
  return out;
}

// Formatted by hand in UTC, so neither the time zone nor the locale matters.
std::string format_time(int64_t ms) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t seconds = ms / 1000;
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (static_cast<int64_t>(t) != seconds || ::gmtime_r(&t, &tm) == nullptr) return {};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s %02d %02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buffer;
}

std::string self_display_name(const ServiceClient& client) {
  const std::string address = client.self_address();
  if (address.empty()) return "me";
  if (address.size() > 10) return address.substr(0, 10) + "\u2026";
  return address;
}

std::string peer_status_label(bool online) { return online ? "Online" : "Offline"; }

}  // namespace korvane::secure_chat::state
