#pragma once
// Messages that other nodes relayed to this node, waiting in the local service.
#include <string>
#include <vector>

#include "secure_chat/webhub/hub_types.h"
#include "serviceclient/service_client.h"

namespace korvane::secure_chat::webhub {

// One per queued message, in the service's order; empty on any failure and,
// without a request, when `self_peer_id` is empty.
std::vector<ChatIncoming> poll_incoming_chat(ServiceClient& client, const PeerId& self_peer_id);

}  // namespace korvane::secure_chat::webhub
