#include "secure_chat/webhub/hub_worker.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/ws_connection.h"
#include "util/local_address.h"
#include "util/text.h"

namespace korvane::secure_chat::webhub {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstDelay = 1s;
constexpr auto kLongestDelay = 30s;
constexpr auto kReadLimit = 200ms;
constexpr auto kOpenLimit = 5s;
constexpr auto kCloseLimit = 500ms;
constexpr char kLoopback[] = "127.0.0.1";

bool is_shutdown(const HubCommand& c) { return c == HubCommand{HubCommand::Shutdown{}}; }

// Lets a command sent while the worker waits in a read end that wait at once.
class ReadWaker {
 public:
  void attach(WsConnection* conn) {
    std::lock_guard lock(mutex_);
    conn_ = conn;
  }
  void wake() {
    std::lock_guard lock(mutex_);
    if (conn_ != nullptr) conn_->wake();
  }

 private:
  std::mutex mutex_;
  WsConnection* conn_ = nullptr;
};

class Worker {
 public:
  Worker(OwnHub own, Receiver<HubCommand> commands, Sender<HubEvent> events)
      : own_(std::move(own)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        waker_(std::make_shared<ReadWaker>()) {
    commands_.set_on_send([waker = waker_] { waker->wake(); });
  }

  void run() {
    auto delay = std::chrono::duration_cast<Clock::duration>(kFirstDelay);
    for (;;) {
      if (!handle_idle_commands()) return;
      auto conn = WsConnection::open(own_.host, own_.port, hub_auth_target(own_.token), kOpenLimit,
                                     [this] { return commands_.any_pending(is_shutdown) || window_gone(); });
      if (conn) {
        delay = kFirstDelay;
        waker_->attach(conn.get());
        const bool go_on = run_session(*conn);
        waker_->attach(nullptr);
        if (!go_on) return;
        conn.reset();
      } else {
        if (commands_.any_pending(is_shutdown) || window_gone()) continue;  // ends at the top of the loop
        events_.send(HubEvent{HubEvent::Disconnected{}});
      }
      if (!idle_wait(delay)) return;
      delay = std::min<Clock::duration>(delay * 2, kLongestDelay);
    }
  }

 private:
  // A command taken while no session is open. Direct sends need no session,
  // so they go out at once; a Register only makes sense on a session (the
  // window registers again after every Connected). False on Shutdown.
  bool handle_idle(HubCommand command) {
    if (is_shutdown(command)) return false;
    if (auto* send = std::get_if<HubCommand::SendChat>(&command.value))
      start_direct_send(pool_, own_, std::move(*send), events_);
    return true;
  }

  bool handle_idle_commands() {
    while (auto command = commands_.try_receive()) {
      if (!handle_idle(std::move(*command))) return false;
    }
    return !window_gone();
  }

  // Nobody can send Shutdown any more: the worker ends as if it had come.
  bool window_gone() const { return commands_.finished(); }

  // The back-off pause; commands arriving meanwhile are handled at once.
  bool idle_wait(Clock::duration delay) {
    const auto until = Clock::now() + delay;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      if (auto command = commands_.receive_for(until - now)) {
        if (!handle_idle(std::move(*command))) return false;
      } else if (window_gone()) {
        return false;
      }
    }
    return true;
  }

  // One open session; false when it ended on Shutdown.
  bool run_session(WsConnection& conn) {
    conn.send_text(auth_frame(own_.token));  // a failure shows up as a read error
    events_.send(HubEvent{HubEvent::Connected{}});
    for (;;) {
      while (auto command = commands_.try_receive()) {
        if (is_shutdown(*command)) {
          conn.close(kCloseLimit);
          return false;
        }
        if (auto* reg = std::get_if<HubCommand::Register>(&command->value)) {
          conn.send_text(register_frame(reg->peer_id, reg->network_id));
        } else if (auto* send = std::get_if<HubCommand::SendChat>(&command->value)) {
          start_direct_send(pool_, own_, std::move(*send), events_);
        }
      }
      if (window_gone()) {
        conn.close(kCloseLimit);
        return false;
      }
      const WsFrame frame = conn.read(kReadLimit, [this] { return !commands_.empty(); });
      switch (frame.kind) {
        case FrameKind::Text:
          if (auto event = read_hub_frame(frame.text, now_ms())) events_.send(std::move(*event));
          break;
        case FrameKind::Other:
        case FrameKind::TimedOut:
          break;
        case FrameKind::Closed:
        case FrameKind::Failed:
          events_.send(HubEvent{HubEvent::Disconnected{}});
          return true;
      }
    }
  }

  const OwnHub own_;
  Receiver<HubCommand> commands_;
  Sender<HubEvent> events_;
  std::shared_ptr<ReadWaker> waker_;
  // Last, so it goes first: sends still running are waited for while
  // everything they might use is still here.
  WorkPool pool_{kDirectSendThreads, kDirectSendQueue};
};

}  // namespace

HubAddress hub_address_for(const std::string& configured_host) {
  const std::string host = trim(configured_host);
  if (is_local_address(host)) return {host, std::nullopt};
  // A bind to every interface, or loopback by name, is reached on 127.0.0.1 anyway.
  if (host.empty() || is_unspecified_address(host) || is_loopback_host(host)) return {kLoopback, std::nullopt};
  std::string shown = is_numeric_address(host) ? host + " " : std::string();
  return {kLoopback, "Hub bind address " + shown + "is not an address of this machine; using 127.0.0.1"};
}

std::optional<HubChannels> spawn_webhub(std::string token, std::string host, uint16_t port) {
  auto [command_sender, command_receiver] = make_channel<HubCommand>();
  auto [event_sender, event_receiver] = make_channel<HubEvent>();
  HubAddress address = hub_address_for(host);
  auto worker = std::make_unique<Worker>(OwnHub{std::move(token), std::move(address.host), port},
                                         std::move(command_receiver), std::move(event_sender));
  try {
    std::thread([worker = std::move(worker)] { worker->run(); }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return HubChannels{std::move(command_sender), std::move(event_receiver), std::move(address.notice)};
}

}  // namespace korvane::secure_chat::webhub
