/*
 * Keeps chat lines in threads, one per pair of network and peer, and turns them into the text of a
 * conversation. New lines enter through append, which caps the thread and records what it dropped;
 * thread_text later uses those records to choose the note above the lines. Both thread formatters
 * build on format_line, which cleans the sender through shown_label and the message through
 * display_body, so stored lines stay as they arrived.
 */
#include "secure_chat/state/session.h"

#include <cstdio>
#include <ctime>

#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/display_text.h"
#include "serviceclient/service_client.h"
#include "util/text.h"

namespace korvane::secure_chat::state {

namespace {

constexpr char kEmptyThread[] = "No messages yet \u2014 start the conversation";

// A template because format_thread passes a vector and thread_text passes a thread's deque.
template <typename Lines>
std::string format_lines(const Lines& lines) {
  std::string out;
  for (const ChatLine& line : lines) out += format_line(line);
  return out;
}

// A peer's name reads as the notice sender when what comes before its first
// colon does: "system: Message not delivered" would otherwise start its line
// exactly as a notice does.
bool reads_as_notice_sender(std::string_view label) { return reads_as(label.substr(0, label.find(':')), "system"); }

}  // namespace

std::string shown_label(const ChatLine& line) {
  const bool notice = line.from == "system" && line.label == "system" && !line.not_contact;
  if (notice) return line.label;
  // Tested on the stored label, before display_name cuts or replaces anything in it.
  const bool like_notice = reads_as_notice_sender(line.label);
  std::string label = display_name(line.label);
  // Such a name keeps no colon, so nothing of it can end where a notice's
  // sender ends.
  if (like_notice) label = replace_byte(label, ':', "\uFFFD");
  if (line.not_contact) return label + " (not a contact)";
  if (like_notice) return label + " (not a notice)";
  return label;
}

ThreadKey thread_key(const NetworkId& network_id, const PeerId& peer_id) { return {network_id, peer_id}; }

// Creates an empty thread when there is none; find_thread returns null instead and leaves the map
// alone.
ChatThread& SessionState::thread(const NetworkId& network_id, const PeerId& peer_id) {
  return threads[thread_key(network_id, peer_id)];
}

const ChatThread* SessionState::find_thread(const NetworkId& network_id, const PeerId& peer_id) const {
  const auto it = threads.find(thread_key(network_id, peer_id));
  return it == threads.end() ? nullptr : &it->second;
}

// Returns how many old lines were removed from the front to keep the thread within
// kMaxThreadLines.
size_t SessionState::append(const NetworkId& network_id, const PeerId& peer_id, ChatLine line) {
  const ThreadKey key = thread_key(network_id, peer_id);
  ChatThread& t = threads[key];
  t.lines.push_back(std::move(line));
  // The callback runs before the counters change and before trimming, so it sees the new line at
  // the back. It must not remove this thread, since `t` is used afterwards.
  if (on_append) on_append(key, t.lines.back());
  // A counter rather than a time, so threads order by their latest append even if the clock
  // changes.
  t.last_activity = ++activity_clock_;
  ++t.appended;
  size_t trimmed = 0;
  while (t.lines.size() > kMaxThreadLines) {
    t.lines.pop_front();
    ++trimmed;
  }
  t.dropped += trimmed;
  if (trimmed > 0 && t.stored) t.more_stored = true;
  return trimmed;
}

std::deque<ChatLine>& SessionState::thread_for(const PeerId& peer_id) { return thread(shown_network, peer_id).lines; }

// activity_clock_ is not reset, so threads made later still get higher values than before.
void SessionState::clear_messages() {
  threads.clear();
  network_unread.clear();
}

// Empty trust and status vanish with their parentheses: with neither, a line reads "[Jan 02 01:01]
// label: text" and a line break.
std::string format_line(const ChatLine& line) {
  const std::string trust = line.trust.empty() ? std::string() : "(" + line.trust + ") ";
  const std::string status = line.status.empty() ? std::string() : "(" + line.status + ") ";
  return "[" + format_time(line.at_ms) + "] " + trust + status + shown_label(line) + ": " + display_body(line.text) +
         "\n";
}

std::string format_thread(const std::vector<ChatLine>& lines) {
  if (lines.empty()) return kEmptyThread;
  return format_lines(lines);
}

std::string thread_text(const ChatThread& thread) {
  // An empty deque alone is not enough: a thread with dropped or further stored lines gets its
  // note rather than the text for a new conversation.
  if (thread.lines.empty() && thread.dropped == 0 && !thread.more_stored) return kEmptyThread;
  // Lines dropped from a stored thread are still on disk.
  const char* note = thread.stored ? (thread.more_stored ? kOlderLinesStored : "")
                                   : (thread.dropped > 0 ? kOlderLinesDropped : "");
  return note + format_lines(thread.lines);
}

// Formatted by hand in UTC, so neither the time zone nor the locale matters.
std::string format_time(int64_t ms) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t seconds = ms / 1000;
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  // Gives an empty string when the seconds do not fit time_t or gmtime_r fails. 90061000 ms is
  // 90061 s, one day, one hour and one minute after the epoch, and gives "Jan 02 01:01".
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
