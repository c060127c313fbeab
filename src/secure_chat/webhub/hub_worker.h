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
#include "util/work_pool.h"

namespace korvane::secure_chat::webhub {

// This node's own hub: the one place the service token may go over a WebSocket.
struct OwnHub {
  std::string token;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};

// Where the worker connects for a configured hub host. A host that is not an
// address of this machine never gets the token: the worker uses 127.0.0.1 and
// `notice` says why, in words for the window's status line.
struct HubAddress {
  std::string host;
  std::optional<std::string> notice;
};
HubAddress hub_address_for(const std::string& configured_host);

struct HubChannels {
  Sender<HubCommand> commands;
  Receiver<HubEvent> events;
  // Set when the configured hub host was not used (see hub_address_for).
  std::optional<std::string> notice;
};

// Starts the worker thread (detached; it ends on Shutdown) for the hub at
// hub_address_for(host):port. Nothing when no thread could be started. Does
// not wait for a connection.
std::optional<HubChannels> spawn_webhub(std::string token, std::string host, uint16_t port);

// Delivers one message straight to a contact's hub, trying `host` on each
// port in order; true only when that hub confirmed delivery. Only a loopback
// host at the own hub's port counts as the own hub: that one connection goes
// to own.host with the token, auth and register; every other one is a send
// to another node, without any of them. Blocks for the attempts (about 3 s of
// waiting per answering port).
bool send_chat_remote(const OwnHub& own, const std::string& host, const std::vector<uint16_t>& ports,
                      const NetworkId& network_id, const PeerId& sender_id, const PeerId& target_id,
                      const std::string& sender_name, const std::string& body);

// Direct sends running at once; more wait in a queue of kDirectSendQueue.
inline constexpr size_t kDirectSendThreads = 4;
inline constexpr size_t kDirectSendQueue = 64;

// The same on a thread of `pool`, reported as one Delivered event carrying
// the command's target_id and message_id. When it cannot be queued the
// failure is reported at once.
void start_direct_send(WorkPool& pool, const OwnHub& own, HubCommand::SendChat command, const Sender<HubEvent>& events);

}  // namespace korvane::secure_chat::webhub
