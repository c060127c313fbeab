/*
 * Fetches one peer's messages over HTTP, in the order the answer lists them. An empty peer ID, a
 * failed request and a missing list all look like no messages.
 */
#include "secure_chat/webhub/incoming_poll.h"

#include "secure_chat/webhub/hub_wire.h"
#include "util/text.h"

namespace korvane::secure_chat::webhub {

std::vector<ChatIncoming> poll_incoming_chat(ServiceClient& client, const PeerId& self_peer_id) {
  std::vector<ChatIncoming> out;
  if (self_peer_id.empty()) return out;
  const auto answer = client.http_get_json("/controller/comms/chat/incoming?peerId=" +
                                           percent_encode(self_peer_id.str()));
  if (!answer) return out;
  const Json* messages = array_member(*answer, "messages");
  if (messages == nullptr) return out;
  // Read once, so messages without a usable "at" share one time.
  const int64_t now = now_ms();
  out.reserve(messages->size());
  for (const Json& element : *messages) out.push_back(chat_incoming_from_json(element, now));
  return out;
}

}  // namespace korvane::secure_chat::webhub
