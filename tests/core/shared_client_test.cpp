// The client shared between threads: readers and lookups go on while a refresh
// waits on the service, and a hopeless token is reported, not acted on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/service_env.h"

namespace korvane {
namespace {

using test::LoopbackService;
using test::service_fixture;
using test::ServiceEnv;
using test::wait_until;

// Holds the requests that reach it until opened (or a long time has passed,
// so a fault shows as a failed check rather than a hung test).
class Latch {
 public:
  void hold() {
    held_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  bool holding() const { return held_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::atomic<bool> held_{false};
};

class SharedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.on_json("/status", service_fixture("status.json"));
    service.on_json("/network", service_fixture("network.json"));
    service.on_json("/peer/e60c4a7d21", R"({"address":"e60c4a7d21","paths":[]})");
    env.set_port(service.port());
    env.set_service_token("secret-token");
  }

  ServiceEnv env;
  LoopbackService service;
};

// A Send looks the peer up through a snapshot while a full refresh waits on a
// slow service: the lookup must be answered before the refresh ends.
TEST_F(SharedClientTest, LookupIsAnsweredWhileARefreshWaitsOnTheService) {
  SharedClient shared(std::vector<std::string>{"status", "network"});
  shared.sync();
  ASSERT_TRUE(shared.snapshot().connected());

  Latch latch;
  service.on("GET", "/network", [&](const httplib::Request&, httplib::Response& res) {
    latch.hold();
    res.set_content(service_fixture("network.json"), "application/json");
  });
  std::atomic<bool> refreshed{false};
  std::thread refresh([&] {
    (void)shared.sync_and_snapshot();
    refreshed = true;
  });
  ASSERT_TRUE(wait_until([&] { return latch.holding(); }));

  std::atomic<uint16_t> lookup_status{0};
  std::thread send([&] { lookup_status = shared.snapshot().http_get("/peer/e60c4a7d21").status; });
  const bool answered_during_refresh = wait_until([&] { return lookup_status.load() != 0; });
  const bool refresh_still_waiting = !refreshed.load();
  // Readers under the lock go on as well (the tray's menu and notices).
  const bool read_during_refresh = shared.with_client([](const ServiceClient& c) { return c.connected(); });
  latch.open();
  send.join();
  refresh.join();
  EXPECT_TRUE(answered_during_refresh);
  EXPECT_TRUE(refresh_still_waiting);
  EXPECT_TRUE(read_during_refresh);
  EXPECT_EQ(lookup_status.load(), 200);
  EXPECT_TRUE(refreshed.load());
}

// Two refreshes at once (a picker load beside a full refresh) take turns: the
// second one's requests start only after the first one's ended.
TEST_F(SharedClientTest, RefreshesTakeTurns) {
  SharedClient shared(std::vector<std::string>{"status", "network"});
  shared.sync();
  Latch latch;
  std::atomic<int> network_requests{0};
  service.on("GET", "/network", [&](const httplib::Request&, httplib::Response& res) {
    if (++network_requests == 1) latch.hold();
    res.set_content(service_fixture("network.json"), "application/json");
  });
  const size_t before = service.seen().size();
  std::thread first([&] { shared.sync(); });
  ASSERT_TRUE(wait_until([&] { return latch.holding(); }));
  std::thread second([&] { shared.sync(); });
  // The second refresh waits behind the first, not at the service: nothing
  // of it arrives while the first is held.
  const bool second_reached_service = wait_until([&] { return service.seen().size() > before + 2; },
                                                 std::chrono::milliseconds(300));
  const size_t seen_while_held = service.seen().size();
  latch.open();
  first.join();
  second.join();
  EXPECT_FALSE(second_reached_service);
  EXPECT_EQ(seen_while_held, before + 2);  // the first refresh's two requests only
  EXPECT_EQ(service.seen_lines().size(), before + 4);
  const auto lines = service.seen_lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            (std::vector<std::string>{"GET /status", "GET /network", "GET /status", "GET /network"}));
}

// The service refuses every token: after the rediscovery finds the same one,
// the polling thread says so once through on_dirty and ends; the process goes
// on (the shell decides to end it).
TEST_F(SharedClientTest, PollingEndsWhenTheSameTokenIsRefusedAgain) {
  service.on_json("/status", "{}", 401);
  std::atomic<int> dirty_calls{0};
  const StartedClient started = start_client({"status"}, 5, 1, [&] { ++dirty_calls; });
  ASSERT_TRUE(wait_until([&] { return started.shared->stopped.load(); }));
  EXPECT_TRUE(started.shared->token_refused_again());
  EXPECT_GE(dirty_calls.load(), 1);
  EXPECT_TRUE(started.shared->with_client([](const ServiceClient& c) { return c.token_refused_again(); }));
}

}  // namespace
}  // namespace korvane
