#include <system_error>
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
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const WsFrame frame = conn.read(kReadLimit);
    switch (frame.kind) {
      case FrameKind::Text:
        if (const auto delivered = read_delivery_answer(frame.text)) return *delivered;
        break;
      case FrameKind::Other:
        break;
      case FrameKind::TimedOut:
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

bool send_chat_remote(const std::string& token, const std::string& host, const std::vector<uint16_t>& ports,
                      const std::string& network_id, const std::string& sender_id, const std::string& target_id,
                      const std::string& sender_name, const std::string& body) {
  const std::string message = chat_message_frame(network_id, sender_id, target_id, sender_name, body);
  const bool loopback_with_token = is_loopback_host(host) && !token.empty();
  const std::string address = trim(host);
  for (const uint16_t port : ports) {
    const std::string target = loopback_with_token ? hub_auth_target(token) : "/";
    auto conn = WsConnection::open(address, port, target, kOpenLimit);
    if (!conn) continue;
    if (loopback_with_token) {
      conn->send_text(auth_frame(token));
      conn->send_text(register_frame(sender_id, to_lower_ascii(network_id)));
    }
    if (!conn->send_text(message)) continue;
    if (await_delivery(*conn)) return true;
  }
  return false;
}

void start_direct_send(const std::string& token, HubCommand::SendChat command, const Sender<HubEvent>& events) {
  const std::string target_id = command.target_id;
  const uint64_t message_id = command.message_id;
  try {
    std::thread([token, command = std::move(command), events] {
      const bool delivered = send_chat_remote(token, command.host, command.ports, command.network_id,
                                              command.sender_id, command.target_id, command.sender_name,
                                              command.body);
      events.send(HubEvent{HubEvent::Delivered{command.target_id, delivered, command.message_id}});
    }).detach();
  } catch (const std::system_error&) {
    // Reported as not delivered, so the window falls back to the relay.
    events.send(HubEvent{HubEvent::Delivered{target_id, false, message_id}});
  }
}

}  // namespace korvane::secure_chat::webhub
