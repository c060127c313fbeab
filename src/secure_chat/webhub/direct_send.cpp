/*
 * Delivers one chat message over a short-lived WebSocket and reports the outcome as a single
 * event. start_direct_send hands a pool thread its own copies of everything needed; there
 * send_chat_remote tries the ports in order, and await_delivery decides whether a port counts as
 * success.
 */
#include <thread>

#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/hub_worker.h"
#include "secure_chat/webhub/ws_connection.h"
#include "util/text.h"

namespace korvane::secure_chat::webhub {

namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 5s;
constexpr auto kAnswerWait = 3s;
constexpr auto kReadLimit = 3000ms;
constexpr auto kRetryPause = 50ms;

// Waits for the hub's answer to a sent message; true on a confirmed delivery.
bool await_delivery(WsConnection& conn) {
  // The deadline is tested between reads, so frames of other kinds cannot extend the wait by
  // restarting it.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const WsFrame frame = conn.read(kReadLimit);
    switch (frame.kind) {
      case FrameKind::Text:
        // The first chat_delivery answer settles the result, even a negative one; other text is
        // skipped.
        if (const auto delivered = read_delivery_answer(frame.text)) return *delivered;
        break;
      case FrameKind::Other:
        break;
      case FrameKind::TimedOut:
        // Keeps a read that times out early from turning this loop into a busy spin.
        std::this_thread::sleep_for(kRetryPause);
        break;
      case FrameKind::Closed:
      case FrameKind::Failed:
        return false;
    }
  }
  return false;
}

}  // namespace

bool send_chat_remote(const OwnHub& own, const std::string& host, const std::vector<uint16_t>& ports,
                      const NetworkId& network_id, const PeerId& sender_id, const PeerId& target_id,
                      const std::string& sender_name, const std::string& body) {
  const std::string message = chat_message_frame(network_id, sender_id, target_id, sender_name, body);
  const bool loopback = is_loopback_host(host) && !own.token.empty() && own.port != 0;
  const std::string address = trim(host);
  for (const uint16_t port : ports) {
    // Any other port on loopback may be anybody's listener.
    const bool own_hub = loopback && port == own.port;
    // With own.port 9000 and ports {9000, 9001} on localhost, 9000 gets the token in its URL and
    // 9001 gets a plain "/".
    const std::string target = own_hub ? hub_auth_target(own.token) : "/";
    auto conn = WsConnection::open(own_hub ? own.host : address, port, target, kOpenLimit);
    if (!conn) continue;
    if (own_hub) {
      conn->send_text(auth_frame(own.token));
      conn->send_text(register_frame(sender_id.str(), network_id.str()));
    }
    if (!conn->send_text(message)) continue;
    // Without a confirmation the next port is tried, so several listeners may receive the same
    // message.
    if (await_delivery(*conn)) return true;
  }
  return false;
}

void start_direct_send(WorkPool& pool, const OwnHub& own, HubCommand::SendChat command,
                       const Sender<HubEvent>& events) {
  // Both IDs are copied before the command is moved into the task, because the refusal event below
  // still needs them.
  const PeerId target_id = command.target_id;
  const uint64_t message_id = command.message_id;
  const bool queued = pool.submit([own, command = std::move(command), events] {
    const bool delivered = send_chat_remote(own, command.host, command.ports, command.network_id, command.sender_id,
                                            command.target_id, command.sender_name, command.body);
    events.send(HubEvent{HubEvent::Delivered{command.target_id, delivered, command.message_id}});
  });
  // Reported as not delivered, so the window falls back to the relay.
  if (!queued) events.send(HubEvent{HubEvent::Delivered{target_id, false, message_id}});
}

}  // namespace korvane::secure_chat::webhub
