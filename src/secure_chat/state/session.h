#pragma once
// The chat threads kept in memory, and the small texts shown around them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ids.h"

namespace korvane {
class ServiceClient;
}

namespace korvane::secure_chat::state {

// The newest lines kept per thread; older ones are dropped, and the view says so.
inline constexpr size_t kMaxThreadLines = 2000;
// Threads nobody can open (strangers, networks not joined) kept at most.
inline constexpr size_t kMaxHiddenThreads = 100;
inline constexpr char kOlderLinesDropped[] = "\u2026 older messages dropped\n";
inline constexpr char kOlderLinesStored[] = "\u2026 older messages kept \u2014 Show older to see them\n";

struct ChatLine {
  std::string from;  // "me", "system" or the sender's peer ID
  std::string label;
  std::string text;
  int64_t at_ms = 0;
  // The label is the name the sender chose, not one the user saved.
  bool not_contact = false;
  // What the line is worth, in words ("verified", "unverified", ...); empty
  // for the window's own lines. Shown before the label, where no peer text can go.
  std::string trust = {};
  // An own line's delivery in words ("sending", "delivered", ...); shown
  // before the label like `trust`. Empty for other lines.
  std::string status = {};
  // The message's ID when it has one (a verified line's, or the window's own
  // for an own line): state updates and duplicates find the line by it.
  std::string message_id = {};
  bool operator==(const ChatLine&) const = default;
};

struct ChatThread {
  std::deque<ChatLine> lines;  // a deque gives back memory as old lines go
  size_t dropped = 0;          // older lines no longer kept
  size_t unread = 0;           // lines that came in while the thread was not on screen
  uint64_t last_activity = 0;  // order of the newest append among all threads
  uint64_t appended = 0;       // lines ever appended to this thread in this session
  // Its lines are kept on disk: what the thread no longer holds (or never
  // loaded) can be read back, so nothing is lost by dropping it here.
  bool stored = false;
  bool more_stored = false;  // older lines are on disk than the thread holds
};

using ThreadKey = std::pair<NetworkId, PeerId>;
ThreadKey thread_key(const NetworkId& network_id, const PeerId& peer_id);

class SessionState {
 public:
  SessionState() = default;
  // The thread of a peer on a network, created empty on first use.
  ChatThread& thread(const NetworkId& network_id, const PeerId& peer_id);
  const ChatThread* find_thread(const NetworkId& network_id, const PeerId& peer_id) const;
  // Appends a line, keeping the newest kMaxThreadLines; the number of lines
  // dropped from the top.
  size_t append(const NetworkId& network_id, const PeerId& peer_id, ChatLine line);
  // The lines of a peer's thread on `shown_network`.
  std::deque<ChatLine>& thread_for(const PeerId& peer_id);
  void clear_messages();

  std::map<ThreadKey, ChatThread> threads;
  // Lines that came in for each network while another one was shown.
  std::map<NetworkId, size_t> network_unread;
  NetworkId shown_network;  // empty when none is selected
  bool webhub_connected = false;
  // Told of every line appended, after it was (to keep it on disk).
  std::function<void(const ThreadKey&, const ChatLine&)> on_append;

 private:
  uint64_t activity_clock_ = 0;
};

// One line of the thread view, newline included. A message cannot pass for
// another line: continuation lines are indented, peer text is cleaned, a name
// chosen by a stranger is marked so, and only the window's own notices read
// as "system".
std::string format_line(const ChatLine& line);
// Who a line is from, as its line and any notice about it name them: the
// cleaned name, marked when a stranger chose it or when it only reads like
// the window's own notices.
std::string shown_label(const ChatLine& line);
std::string format_thread(const std::vector<ChatLine>& lines);
// A thread as the view shows it: a note first when older lines were dropped.
std::string thread_text(const ChatThread& thread);
std::string format_time(int64_t ms);
std::string self_display_name(const ServiceClient& client);
std::string peer_status_label(bool online);

}  // namespace korvane::secure_chat::state
