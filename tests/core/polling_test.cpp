/*
 * Runs start_client against a loopback service and checks when requests go out, when the dirty
 * callback fires and how the polling thread ends. The first poll is done before start_client
 * returns; after that a background thread goes through cycles, polling on every count-th one or
 * right after sending queued requests. Tests reach the client through with_client, which takes its
 * lock, and judge the thread by the service's log and its cycle counter. Routes, port and token
 * must be in place before the start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fixtures.h"
#include "serviceclient/service_client.h"
#include "support/loopback_service.h"
#include "support/service_env.h"
#include "util/app_paths.h"

namespace korvane {
namespace {

using test::LoopbackService;
using test::service_fixture;
using test::ServiceEnv;
using test::wait_until;

// Ends the detached polling thread before the test's service and files go away.
class StoppedAtExit {
 public:
  explicit StoppedAtExit(std::shared_ptr<SharedClient> shared) : shared_(std::move(shared)) {}
  // request_stop only asks, so the wait is what makes it certain that the thread is done. Declare
  // the guard after anything the thread's callbacks capture: locals are destroyed in reverse
  // order, so the guard then runs first.
  ~StoppedAtExit() {
    shared_->request_stop();
    EXPECT_TRUE(wait_until([this] { return shared_->stopped.load(); }));
  }
  StoppedAtExit(const StoppedAtExit&) = delete;
  StoppedAtExit& operator=(const StoppedAtExit&) = delete;

 private:
  std::shared_ptr<SharedClient> shared_;
};

// The service and its files are members, so they outlive the guard that each test body keeps as a
// local.
class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.on_json("/status", service_fixture("status.json"));
    service.on_json("/network", service_fixture("network.json"));
    env.set_port(service.port());
    env.set_service_token("secret-token");
  }

  // Index of `line` in the service's log at or after `from`, or npos.
  size_t find_seen(const std::string& line, size_t from = 0) const {
    // Works on a copy taken now; a caller waiting for a line has to call again.
    const auto lines = service.seen_lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i] == line) return i;
    }
    return std::string::npos;
  }

  ServiceEnv env;
  LoopbackService service;
};

// Nothing waits here on purpose: the flag and the data must already be there when start_client
// returns.
TEST_F(PollingTest, FirstPollRunsBeforeStartClientReturns) {
  const StartedClient started = start_client({"status", "network"}, 60000, 10);
  const StoppedAtExit stop(started.shared);
  EXPECT_EQ(started.dirty, started.shared->dirty_flag());
  EXPECT_TRUE(started.dirty->load());
  started.shared->with_client([](const ServiceClient& client) {
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.self_address(), "a1b2c3d4e5");
    EXPECT_EQ(client.networks().size(), 3u);
  });
}

// With a period far longer than the test, only the wake-up can explain the
// request arriving; it is followed by a poll in the same cycle.
TEST_F(PollingTest, QueuedRequestWakesThePollingThreadAndIsFollowedByAPoll) {
  std::atomic<int> dirty_calls{0};
  const StartedClient started = start_client({"status", "network"}, 600000, 10, [&] { ++dirty_calls; });
  const StoppedAtExit stop(started.shared);
  ASSERT_TRUE(wait_until([&] { return service.seen().size() >= 2; }));
  // Marks where the log stands after the first poll, so the later search can't find that poll's
  // own GET /network.
  const size_t first_polls = service.seen().size();

  // Both are queued under one hold of the lock. With two calls the thread could send the POST and
  // poll before the DELETE was queued, and the expected order would not hold.
  started.shared->with_client([](ServiceClient& client) {
    client.queue_post("network/8056c2e21c1d3f2a", R"({ "allowDNS": true })");
    client.queue_delete("network/3f5a9c2e71d04b68");
  });
  // GET /network is the last of the four expected requests, so once it is logged the slice below
  // is complete.
  ASSERT_TRUE(wait_until([&] { return find_seen("GET /network", first_polls) != std::string::npos; }));
  const auto lines = service.seen_lines();
  ASSERT_GE(lines.size(), first_polls + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first_polls),
                                     lines.begin() + static_cast<std::ptrdiff_t>(first_polls + 4)),
            (std::vector<std::string>{"POST /network/8056c2e21c1d3f2a", "DELETE /network/3f5a9c2e71d04b68",
                                      "GET /status", "GET /network"}));
  // The callback may come after the service has logged the request, hence a wait and not a plain
  // check.
  EXPECT_TRUE(wait_until([&] { return dirty_calls.load() >= 1; }));
}

TEST_F(PollingTest, PollsEveryCountCyclesWithoutQueuedRequests) {
  std::atomic<int> dirty_calls{0};
  const StartedClient started = start_client({"status"}, 5, 3, [&] { ++dirty_calls; });
  const StoppedAtExit stop(started.shared);
  // Four requests are the first poll and those of cycles 3, 6 and 9. The first poll raises the
  // dirty flag but must not reach the callback, or the count below would be 1.
  ASSERT_TRUE(wait_until([&] { return service.seen().size() >= 4; }));
  // Same answers every time: nothing for the UI to do.
  EXPECT_EQ(dirty_calls.load(), 0);

  Json status = test::service_fixture_json("status.json");
  status["version"] = "1.16.0";
  service.on_json("/status", status.dump());
  EXPECT_TRUE(wait_until([&] { return dirty_calls.load() >= 1; }));
  EXPECT_EQ(started.shared->with_client([](const ServiceClient& c) {
    return c.get_str({"status", "version"});
  }),
            "1.16.0");

  // Stopped, the counts hold still: one poll in start_client, then one every third cycle.
  ASSERT_TRUE(wait_until([&] { return started.shared->cycles.load() >= 12; }));
  started.shared->request_stop();
  ASSERT_TRUE(wait_until([&] { return started.shared->stopped.load(); }));
  const uint64_t cycles = started.shared->cycles.load();
  // Integer division drops a round that was cut short: 13 cycles give 1 + 13 / 3 = 5 requests.
  EXPECT_EQ(service.seen().size(), 1 + cycles / 3) << cycles << " cycles";
}

// A request the service holds for a long time must not hold the client's lock:
// the UI thread takes it on every pass.
TEST_F(PollingTest, RequestsRunWithoutTheClientsLock) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> holding{false};
  const StartedClient started = start_client({"status", "network"}, 5, 1);
  const StoppedAtExit stop(started.shared);
  // Installed after the start, because the first poll runs inside start_client and would otherwise
  // be held here itself.
  service.on("GET", "/network", [&](const httplib::Request&, httplib::Response& res) {
    holding = true;
    std::unique_lock<std::mutex> lock(gate);
    // The time limit keeps a failing test from hanging. Once open is true, later polls pass
    // straight through.
    opened.wait_for(lock, std::chrono::milliseconds(1500), [&] { return open; });
    res.set_content(service_fixture("network.json"), "application/json");
  });
  started.shared->with_client([](ServiceClient& client) { client.queue_post("network/8056c2e21c1d3f2a", "{}"); });
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));

  std::atomic<bool> taken{false};
  // Runs on its own thread so that a lock held during the request shows up as a timeout below.
  // Don't put an ASSERT between here and the join: returning with a joinable std::thread ends the
  // whole process.
  std::thread ui([&] { started.shared->with_client([&](ServiceClient&) { taken = true; }); });
  // Well inside the time the service holds the request.
  const bool taken_while_held = wait_until([&] { return taken.load(); }, std::chrono::milliseconds(1000));
  {
    // Changed under the mutex so the handler can't check the old value and then miss the
    // notification.
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  ui.join();
  EXPECT_TRUE(taken_while_held);
}

TEST_F(PollingTest, StartRemovesLeftoversOfAnInterruptedSave) {
  // Only the name with the suffix may go; the cache file beside it has to survive.
  const std::string leftover = NETWORK_CACHE_PATH + ".tmp-Ab12Cd";
  test::write_text(NETWORK_CACHE_PATH, "{}");
  test::write_text(leftover, std::string(4096, 'x'));
  const StartedClient started = start_client({"status"}, 600000, 10);
  const StoppedAtExit stop(started.shared);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(NETWORK_CACHE_PATH));
}

TEST_F(PollingTest, StopEndsTheThreadWhileItWaits) {
  const StartedClient started = start_client({"status"}, 600000, 10);
  started.shared->request_stop();
  EXPECT_TRUE(wait_until([&] { return started.shared->stopped.load(); }));
}

// A notification has to be remembered until the next wait. If it were lost, the wait would last
// its full ten minutes, far past the 60 s bound.
TEST(Waker, NotifyBeforeWaitIsNotLost) {
  Waker waker;
  waker.notify();
  const auto start = std::chrono::steady_clock::now();
  waker.wait_for_ms(600000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace korvane
