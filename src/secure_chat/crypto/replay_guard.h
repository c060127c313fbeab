#pragma once
// Message IDs already shown, per sender: a replayed envelope, or the same
// message arriving by hub and by relay, is shown once. Memory is bounded; a
// message older than everything a sender's window has forgotten counts as
// seen, so a replay cannot slip in after its ID was dropped.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/ids.h"

namespace korvane::secure_chat::crypto {

class ReplayGuard {
 public:
  static constexpr size_t kIdsPerSender = 4096;
  static constexpr size_t kMaxSenders = 1024;

  explicit ReplayGuard(size_t ids_per_sender = kIdsPerSender, size_t max_senders = kMaxSenders)
      : ids_per_sender_(ids_per_sender == 0 ? 1 : ids_per_sender), max_senders_(max_senders == 0 ? 1 : max_senders) {}

  // True the first time a sender's message ID is offered; false for a repeat,
  // or for a message sent no later than the newest one this sender's window
  // has already forgotten.
  bool first_sighting(const PeerId& sender_id, std::string_view message_id, int64_t at_ms);

  size_t senders() const { return senders_.size(); }

 private:
  struct Seen {
    std::deque<std::pair<std::string, int64_t>> order;  // oldest first
    std::unordered_set<std::string> ids;
    bool forgot_any = false;
    int64_t forgotten_up_to = 0;  // send time of the newest forgotten ID
    uint64_t last_use = 0;
  };
  void make_room_for_sender();

  size_t ids_per_sender_;
  size_t max_senders_;
  uint64_t clock_ = 0;
  std::unordered_map<std::string, Seen> senders_;
};

}  // namespace korvane::secure_chat::crypto
