#pragma once
// The hub worker: one thread owns the session with the local chat hub and
// talks to the window only through two channels. Plain blocking functions,
// safe to call from any thread; no user-interface code here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "secure_chat/webhub/channel.h"
#include "secure_chat/webhub/hub_types.h"

namespace korvane::secure_chat::webhub {

struct HubChannels {
  Sender<HubCommand> commands;
  Receiver<HubEvent> events;
};

// Starts the worker thread (detached; it ends on Shutdown) for the hub at
// host:port. Nothing when no thread could be started. Does not wait for a
// connection.
std::optional<HubChannels> spawn_webhub(std::string token, std::string host, uint16_t port);

// Delivers one message straight to a contact's hub, trying `host` on each
// port in order; true only when that hub confirmed delivery. The token goes
// only to a loopback host. Blocks for the attempts (about 3 s of waiting per
// answering port).
bool send_chat_remote(const std::string& token, const std::string& host, const std::vector<uint16_t>& ports,
                      const std::string& network_id, const std::string& sender_id, const std::string& target_id,
                      const std::string& sender_name, const std::string& body);

// The same on a thread of its own, reported as one Delivered event carrying
// the command's target_id and message_id. When no thread can be started the
// failure is reported at once.
void start_direct_send(const std::string& token, HubCommand::SendChat command, const Sender<HubEvent>& events);

}  // namespace korvane::secure_chat::webhub
