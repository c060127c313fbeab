// The chat window's background work without a display: the real jobs run on
// detached threads against a stand-in service, and their results come back
// through a queue that one "user-interface" thread drains, the way the window
// hands them over with uiQueueMain. Alongside, the hub worker delivers
// directly and other threads sync the shared client. Under ThreadSanitizer
// (scripts/ci/tsan.sh) this is where a race between them shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/hub_worker.h"
#include "secure_chat/window/background.h"
#include "secure_chat/window/jobs.h"
#include "secure_chat/window/window_state.h"
#include "standin_process.hpp"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "util/app_paths.h"

namespace korvane::secure_chat::window {
namespace {

using namespace std::chrono_literals;
using webhub::HubCommand;
using webhub::HubEvent;

constexpr const char* kSelf = "8f3e2a91c4";
constexpr const char* kEcho = "e60c4a7d21";       // its hub answers and echoes
constexpr const char* kRelayOnly = "7a7a7a7a7a";  // no hub: echoes what is relayed to it
constexpr const char* kNet = "c7d3a1f0e8b24a61";

std::string scenario() {
  using Json = nlohmann::json;
  return Json{{"node", {{"address", kSelf}}},
              {"peers", Json::array({{{"address", kEcho}, {"ip", "127.0.0.2"}, {"name", "Echo"}},
                                     {{"address", kRelayOnly}, {"ip", "127.0.0.4"}, {"behavior", "relay-only"}}})},
              {"networks", Json::array({{{"id", kNet}, {"joined", true}, {"members", Json::array({kEcho, kRelayOnly})}}})}}
      .dump();
}

// What uiQueueMain is to the window: closures posted from any thread, run in
// order on the one thread that drains the queue.
class UiQueue {
 public:
  void post(std::function<void()> fn) {
    // Notified under the lock: once the last closure has run, the queue may go.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  // Runs what is posted, and `tick` about every 20 ms, on this thread until
  // `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, const std::function<void()>& tick,
                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 20ms, [this] { return !queue_.empty(); });
      std::deque<std::function<void()>> batch;
      batch.swap(queue_);
      lock.unlock();
      for (auto& fn : batch) fn();
      if (tick) tick();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// The window's side of the hand-off: everything below runs on the UI thread,
// except the job bodies, which run on detached threads.
class WindowThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = APPLICATION_HOME;
    APPLICATION_HOME = dir_.path() + "/app";
    test::StandinOptions o;
    o.scenario_json = scenario();
    standin_ = std::make_unique<test::StandinProcess>(o);
    // The client finds the stand-in the way the window finds its service.
    service_home_.emplace("KORVANE_SERVICE_HOME", standin_->home());
    home_.emplace("HOME", dir_.path() + "/home");
    ServiceClient first({"status", "network", "peer"});
    const StartFacts start = read_start_facts(first);
    ASSERT_TRUE(start.facts.connected) << standin_->output();
    client_ = std::make_shared<GuardedClient>(first);
    state_.facts = start.facts;
    apply_networks(state_, start.networks);
    ASSERT_EQ(state_.selected_network_id(), kNet);
    state_.hub_available = true;
    ASSERT_TRUE(contacts::save_contacts({
                    {kEcho, "Echo", "127.0.0.2", standin_->webhub_port(), kNet, 1},
                    {kRelayOnly, "Relay only", "127.0.0.4", standin_->webhub_port(), kNet, 2},
                    {"0123456789", "Nowhere", "", 9994, kNet, 3},
                })
                    .ok());
  }
  void TearDown() override {
    // Detached jobs hold the client and post here: let every one hand back.
    EXPECT_TRUE(ui_.run_until([this] { return outstanding_ == 0; }, {}, 60s)) << outstanding_ << " jobs left";
    if (hub_) hub_->commands.send(HubCommand{HubCommand::Shutdown{}});
    home_.reset();
    service_home_.reset();
    APPLICATION_HOME = saved_home_;
  }

  // The window's in_background: the job on a detached thread, `done` with
  // its result on the UI thread; `done` gets `fallback` when no thread starts.
  template <class R>
  void in_background(std::function<R()> job, std::function<void(R)> done, R fallback) {
    ++outstanding_;
    auto run = [this, job, done] {
      R result = job();
      ui_.post([this, done, result = std::move(result)]() mutable {
        done(std::move(result));
        --outstanding_;
      });
    };
    if (!run_detached(run)) {
      done(std::move(fallback));
      --outstanding_;
    }
  }

  void request_contacts(bool full) {
    if (full) contacts_full_ = true;
    if (contacts_job_.ask()) start_contacts_job();
  }
  void start_contacts_job() {
    const bool full = std::exchange(contacts_full_, false);
    auto client = client_;
    const auto network = state_.selected_network_id();
    in_background<ContactsLoad>(
        [this, client, network, full] {
          ++contacts_loads_;
          return load_contacts(*client, network, full);
        },
        [this, full](ContactsLoad load) {
          const auto finish = contacts_job_.finish();
          if (!finish.apply) {
            contacts_full_ = contacts_full_ || full;
            start_contacts_job();
            return;
          }
          state_.contacts = std::move(load.contacts);
          state_.facts = load.facts;
          if (full) state_.banner = load.banner;
          refill_contacts_filtered(state_);
        },
        ContactsLoad{});
  }
  void start_poll() {
    if (poll_running_) return;
    poll_running_ = true;
    auto client = client_;
    const std::string self = state_.facts.self_address;
    in_background<std::vector<webhub::ChatIncoming>>(
        [client, self] { return poll_incoming(*client, self); },
        [this](std::vector<webhub::ChatIncoming> messages) {
          poll_running_ = false;
          for (const auto& m : messages) ingest_chat_message(state_, m);
        },
        {});
  }
  void relay_in_background(OutgoingMessage m) {
    auto client = client_;
    in_background<bool>(
        [client, m] {
          OutgoingMessage out = m;
          out.host = chat_host(*client, m.peer_id, m.host);
          return relay_message(*client, out);
        },
        [this, m](bool delivered) {
          ++relays_;
          if (!delivered) note_relay_failed(state_, m, webhub::now_ms());
        },
        false);
  }
  void drain_hub_events() {
    while (auto event = hub_->events.try_receive()) {
      if (std::holds_alternative<HubEvent::Connected>(event->value)) {
        state_.session.webhub_connected = true;
        hub_->commands.send(HubCommand{HubCommand::Register{kSelf, kNet}});
      } else if (const auto* chat = std::get_if<HubEvent::Chat>(&event->value)) {
        ingest_chat_message(state_, chat->message);
      } else if (const auto* d = std::get_if<HubEvent::Delivered>(&event->value)) {
        if (auto failed = take_delivery_result(state_, *d)) relay_in_background(std::move(*failed));
      }
    }
  }
  void send(const std::string& peer, const std::string& text) {
    state_.selected_peer = peer;
    auto m = begin_send(state_, text, webhub::now_ms());
    ASSERT_TRUE(m) << peer;
    ASSERT_TRUE(hub_->commands.send(HubCommand{HubCommand::SendChat{m->host, m->ports, m->network_id, m->sender_id,
                                                                    m->peer_id, m->sender_name, m->text, m->id}}));
  }
  size_t lines_in(const std::string& peer, const std::string& text) {
    const auto& thread = state_.session.thread_for(peer);
    return static_cast<size_t>(
        std::count_if(thread.begin(), thread.end(), [&](const state::ChatLine& l) { return l.text == text; }));
  }

  test::TempDir dir_;
  std::string saved_home_;
  std::unique_ptr<test::StandinProcess> standin_;
  std::optional<test::ScopedEnv> service_home_, home_;
  std::shared_ptr<GuardedClient> client_;
  UiQueue ui_;
  std::atomic<int> outstanding_{0};
  std::atomic<int> contacts_loads_{0};
  WindowState state_;
  JobGate contacts_job_;
  bool contacts_full_ = false;
  bool poll_running_ = false;
  int relays_ = 0;
  std::optional<webhub::HubChannels> hub_;
};

TEST_F(WindowThreads, SyncsFromSeveralThreadsEachSeeAWholeClient) {
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        ServiceClient view = (t + i) % 2 == 0 ? client_->sync_and_snapshot() : client_->snapshot();
        const ServiceFacts f = facts_of(view);
        if (f.connected && f.has_token && f.self_address == kSelf && !view.networks().empty()) ++whole;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole, 6 * 8);
}

// An import saves its contact on a thread of its own while the user may add
// or remove one on the UI thread; each reads the whole book and writes it back.
TEST_F(WindowThreads, ContactsSavedFromSeveralThreadsAtOnceAreAllKept) {
  constexpr int kThreads = 6, kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char id[11];
        std::snprintf(id, sizeof id, "%02x%02x0000ff", t, i);
        const auto added = contacts::add_contact({id, "Friend " + std::string(id), "10.0.0.9", 9994, kNet, 0});
        if (!added) {
          ADD_FAILURE() << added.error();
          ++failures;
        }
      }
      if (!contacts::remove_contact(t % 2 == 0 ? kEcho : kRelayOnly)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  // Two removals of each peer: the second finds it gone.
  EXPECT_EQ(failures, kThreads - 2);
  const auto book = contacts::load_contacts();
  EXPECT_EQ(book.size(), 1u + kThreads * kEach);  // "Nowhere" stays
}

TEST_F(WindowThreads, JobsHandBackToTheUiThreadWhileTheHubAndSyncsRun) {
  hub_ = webhub::spawn_webhub(standin_->token(), "127.0.0.1", standin_->webhub_port());
  ASSERT_TRUE(hub_);

  // Other windows' syncs and snapshots keep the shared client busy throughout.
  std::atomic<bool> stop{false};
  std::vector<std::thread> syncers;
  for (int t = 0; t < 3; ++t) {
    syncers.emplace_back([&, t] {
      while (!stop) {
        ServiceClient view = t == 0 ? client_->sync_and_snapshot() : client_->snapshot();
        (void)facts_of(view);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  struct StopSyncers {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopSyncers() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } stop_syncers{stop, syncers};

  // Asks while a refresh runs start nothing; the newest ask runs once afterwards.
  for (int i = 0; i < 5; ++i) request_contacts(i == 0);
  std::optional<PickerLoad> picker;
  in_background<std::optional<PickerLoad>>([client = client_, network = state_.selected_network_id()] {
    return std::optional(load_picker(*client, network));
  }, [&](std::optional<PickerLoad> load) { picker = std::move(load); }, std::nullopt);
  const auto tick = [this] {
    if (hub_) drain_hub_events();
    start_poll();
  };
  ASSERT_TRUE(ui_.run_until(
      [&] { return !contacts_job_.running() && picker && state_.session.webhub_connected; }, tick, 60s));
  EXPECT_EQ(contacts_loads_, 2);
  ASSERT_EQ(state_.contacts.size(), 3u);
  EXPECT_EQ(state_.banner, (BannerCounts{3, 2}));  // members: the two peers and this node
  for (const auto& c : state_.contacts) EXPECT_EQ(c.online, c.contact.peer_id != "0123456789") << c.contact.name;
  EXPECT_EQ(picker->webhub_port, standin_->webhub_port());
  EXPECT_EQ(picker->peers.size(), 2u);

  // Messages to both: the echo peer's hub takes its own, the other's are
  // relayed after the direct send fails; every echo comes back once, by the
  // hub or by the poll, while refreshes keep running.
  const int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    send(kEcho, "to echo " + std::to_string(i));
    send(kRelayOnly, "to relay " + std::to_string(i));
    request_contacts(i % 2 == 0);
  }
  const auto all_echoed = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (lines_in(kEcho, "echo: to echo " + std::to_string(i)) == 0) return false;
      if (lines_in(kRelayOnly, "echo: to relay " + std::to_string(i)) == 0) return false;
    }
    return state_.unconfirmed.empty() && relays_ == kRounds && !contacts_job_.running();
  };
  ASSERT_TRUE(ui_.run_until(all_echoed, tick, 90s)) << standin_->output();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(lines_in(kEcho, "echo: to echo " + std::to_string(i)), 1u);
    EXPECT_EQ(lines_in(kRelayOnly, "echo: to relay " + std::to_string(i)), 1u);
  }
  EXPECT_EQ(lines_in(kRelayOnly, kDeliveryFailureNotice), 0u);
  EXPECT_EQ(lines_in(kEcho, kDeliveryFailureNotice), 0u);
}

}  // namespace
}  // namespace korvane::secure_chat::window
