// The chat hub killed (SIGKILL) in the middle of a conversation and started
// again on the same ports, with the window's core driven as the window drives
// it: every message the user sent ends delivered, relayed, or with the failure
// notice in its thread, and the hub worker finds its way back by itself.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <map>

#include "discovery_support.h"
#include "hub_worker_support.hpp"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/window/jobs.h"
#include "secure_chat/window/window_state.h"
#include "standin_process.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using webhub::HubCommand;
using webhub::HubEvent;
namespace window = secure_chat::window;

constexpr const char* kSelf = "8f3e2a91c4";
constexpr const char* kEcho = "e60c4a7d21";
constexpr const char* kNet = "c7d3a1f0e8b24a61";
constexpr int kKillRounds = 3;
// Fixed bounds, not speeds: the back-off doubles from 1 s and stops at 30 s.
constexpr auto kSettleLimit = 60s;
constexpr auto kReconnectLimit = 75s;

std::string scenario() {
  return Json{{"node", {{"address", kSelf}}},
              {"peers", Json::array({{{"address", kEcho}, {"ip", "127.0.0.2"}, {"name", "Echo"}}})},
              {"networks", Json::array({{{"id", kNet}, {"joined", true}, {"members", Json::array({kEcho})}}})}}
      .dump();
}

enum class End { Delivered, Relayed, Notice };

// The window's user-interface thread without its widgets: hub events and
// relay results are taken in on this one thread, relays run beside it.
class WindowCore {
 public:
  WindowCore(const StandinProcess& service, webhub::HubChannels hub) : client_(aimed(service)), hub_(std::move(hub)) {
    window::apply_networks(state_, {{kNet, "Lab"}});
    state_.contacts = {{{kEcho, "Echo", "127.0.0.2", service.webhub_port(), kNet, 0}, true}};
    state_.selected_peer = kEcho;
    state_.hub_available = true;
    state_.facts.self_address = kSelf;
    state_.facts.display_name = "Me";
  }
  ~WindowCore() {
    hub_.commands.send(HubCommand{HubCommand::Shutdown{}});
    for (auto& r : relays_) r.second.wait();
  }

  // What Send does with the composed text.
  uint64_t send(const std::string& text) {
    auto m = window::begin_send(state_, text, webhub::now_ms());
    EXPECT_TRUE(m);
    if (!m) return 0;
    sent_.push_back(m->id);
    const bool queued = hub_.commands.send(HubCommand{HubCommand::SendChat{
        m->host, m->ports, m->network_id, m->sender_id, m->peer_id, m->sender_name, m->text, m->id}});
    EXPECT_TRUE(queued) << "the hub worker is gone";
    return m->id;
  }

  // Takes events and relay results until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto next_poll = Clock::now() + 1s;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (auto e = hub_.events.receive_for(20ms)) take(*e);
      take_relay_results();
      // Like the window's timer: an answer that reached the service before
      // the session registered again waits there for the incoming poll.
      if (Clock::now() >= next_poll) {
        for (const auto& m : window::poll_incoming(client_, kSelf)) echoes += m.sender_id == kEcho;
        next_poll = Clock::now() + 1s;
      }
    }
    return true;
  }

  bool settled() const {
    if (!relays_.empty()) return false;
    for (uint64_t id : sent_) {
      if (!ends_.count(id)) return false;
    }
    return true;
  }

  size_t notices_in_thread() {
    size_t n = 0;
    for (const auto& line : state_.session.thread_for(kEcho)) n += line.text == window::kDeliveryFailureNotice;
    return n;
  }
  size_t count(End end) const {
    size_t n = 0;
    for (const auto& [id, e] : ends_) n += e == end;
    return n;
  }

  const std::map<uint64_t, End>& ends() const { return ends_; }
  const std::vector<uint64_t>& sent() const { return sent_; }
  const window::WindowState& state() const { return state_; }
  int connected = 0;
  int disconnected = 0;
  size_t echoes = 0;

 private:
  static ServiceClient aimed(const StandinProcess& service) {
    ServiceClient c({"status", "network", "peer"});
    aim_client(c, service.port(), service.token());
    return c;
  }

  void take(const HubEvent& e) {
    if (std::holds_alternative<HubEvent::Connected>(e.value)) {
      ++connected;
      hub_.commands.send(HubCommand{HubCommand::Register{kSelf, kNet}});
    } else if (std::holds_alternative<HubEvent::Disconnected>(e.value)) {
      ++disconnected;
    } else if (const auto* chat = std::get_if<HubEvent::Chat>(&e.value)) {
      echoes += chat->message.sender_id == kEcho;
    } else if (const auto* d = std::get_if<HubEvent::Delivered>(&e.value)) {
      const bool ours = d->message_id && state_.unconfirmed.count(*d->message_id);
      if (auto failed = window::take_delivery_result(state_, *d)) {
        relays_.emplace_back(*failed, std::async(std::launch::async,
                                                 [this, m = *failed] { return window::relay_message(client_, m); }));
      } else if (ours && d->delivered) {
        record(*d->message_id, End::Delivered);
      }
    }
  }

  void take_relay_results() {
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (it->second.wait_for(0s) != std::future_status::ready) {
        ++it;
        continue;
      }
      const bool relayed = it->second.get();
      if (!relayed) window::note_relay_failed(state_, it->first, webhub::now_ms());
      record(it->first.id, relayed ? End::Relayed : End::Notice);
      it = relays_.erase(it);
    }
  }

  void record(uint64_t id, End end) {
    EXPECT_FALSE(ends_.count(id)) << "message " << id << " ended twice";
    ends_[id] = end;
  }

  window::GuardedClient client_;
  webhub::HubChannels hub_;
  window::WindowState state_;
  std::vector<uint64_t> sent_;
  std::map<uint64_t, End> ends_;
  std::vector<std::pair<window::OutgoingMessage, std::future<bool>>> relays_;
};

TEST(ChatHubFaults, KilledMidConversationEveryMessageEndsDeliveredOrNoticedAndTheWorkerComesBack) {
  TempDir dir("korvane-hubkill");
  StandinOptions o;
  o.scenario_json = scenario();
  o.home = dir / "service";
  auto service = std::make_unique<StandinProcess>(o);
  // Every restart takes the same ports and home, so the same token.
  o.port = service->port();
  o.webhub_port = service->webhub_port();

  auto hub = webhub::spawn_webhub(service->token(), "127.0.0.1", service->webhub_port());
  ASSERT_TRUE(hub);
  WindowCore core(*service, std::move(*hub));
  ASSERT_TRUE(core.pump_until([&] { return core.connected == 1; }, 20s)) << "never connected";

  size_t down_sends = 0;
  for (int round = 0; round < kKillRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A conversation: each message answered by the echo peer over the session.
    const size_t echoes_before = core.echoes;
    for (int i = 0; i < 3; ++i) core.send("hello " + std::to_string(round) + "." + std::to_string(i));
    ASSERT_TRUE(core.pump_until([&] { return core.settled() && core.echoes >= echoes_before + 3; }, kSettleLimit))
        << "messages before the kill did not settle";

    // Killed with messages on their way.
    for (int i = 0; i < 3; ++i) core.send("in flight " + std::to_string(round) + "." + std::to_string(i));
    ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
    service->stop();
    const int disconnects_before = core.disconnected;
    for (int i = 0; i < 2; ++i, ++down_sends) {
      core.send("while down " + std::to_string(round) + "." + std::to_string(i));
    }
    ASSERT_TRUE(core.pump_until([&] { return core.settled() && core.disconnected > disconnects_before; }, kSettleLimit))
        << "messages sent while the hub was gone did not settle";
    // Down long enough for the worker to try again and fail twice (after 1 s, then 2 s).
    ASSERT_TRUE(core.pump_until([&] { return core.disconnected >= disconnects_before + 3; }, kReconnectLimit))
        << "the worker stopped trying";

    const int connected_before = core.connected;
    service = std::make_unique<StandinProcess>(o);
    ASSERT_TRUE(core.pump_until([&] { return core.connected > connected_before; }, kReconnectLimit))
        << "the worker did not come back to the restarted hub";
  }
  // And the conversation goes on.
  const size_t echoes_before = core.echoes;
  core.send("back again");
  ASSERT_TRUE(core.pump_until([&] { return core.settled() && core.echoes > echoes_before; }, kSettleLimit));

  // Every message the user sent has its end; every failure left its notice.
  EXPECT_EQ(core.ends().size(), core.sent().size());
  EXPECT_TRUE(core.state().unconfirmed.empty());
  EXPECT_EQ(core.notices_in_thread(), core.count(End::Notice));
  // Nothing can reach the echo peer while the only service is gone.
  EXPECT_GE(core.count(End::Notice), down_sends);
  std::printf("delivered %zu, relayed %zu, notices %zu of %zu messages\n", core.count(End::Delivered),
              core.count(End::Relayed), core.count(End::Notice), core.sent().size());
}

}  // namespace
}  // namespace korvane::test
