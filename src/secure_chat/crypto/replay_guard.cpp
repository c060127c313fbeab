#include "secure_chat/crypto/replay_guard.h"

namespace korvane::secure_chat::crypto {

void ReplayGuard::make_room_for_sender() {
  // Senders are keyed contacts, so this is rare; dropping the least recently
  // heard one keeps a hostile flood of names from growing the map.
  auto oldest = senders_.begin();
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  }
  senders_.erase(oldest);
}

bool ReplayGuard::first_sighting(const PeerId& sender_id, std::string_view message_id, int64_t at_ms) {
  const std::string& sender = sender_id.str();
  auto found = senders_.find(sender);
  if (found == senders_.end()) {
    if (senders_.size() >= max_senders_) make_room_for_sender();
    found = senders_.emplace(sender, Seen{}).first;
  }
  Seen& seen = found->second;
  seen.last_use = ++clock_;
  if (seen.forgot_any && at_ms <= seen.forgotten_up_to) return false;
  std::string id(message_id);
  if (!seen.ids.insert(id).second) return false;
  seen.order.emplace_back(std::move(id), at_ms);
  if (seen.order.size() > ids_per_sender_) {
    const auto& [old_id, old_at] = seen.order.front();
    if (!seen.forgot_any || old_at > seen.forgotten_up_to) seen.forgotten_up_to = old_at;
    seen.forgot_any = true;
    seen.ids.erase(old_id);
    seen.order.pop_front();
  }
  return true;
}

}  // namespace korvane::secure_chat::crypto
