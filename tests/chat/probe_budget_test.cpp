// Probes under a budget, with real TCP probes against listeners of the test's
// own: a listener either answers a probe at once or holds it until released,
// which lets the tests see how many probes run at once and in what order
// their results come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_support.h"
#include "secure_chat/contacts/probe_budget.h"
#include "support/loopback_service.h"
#include "test_support/wait_until.h"
#include "util/unique_fd.h"

namespace korvane::secure_chat::contacts {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// A TCP listener on 127.0.0.1 that writes one byte to each connection, either
// at once or, while holding, only when released.
class ProbeListener {
 public:
  explicit ProbeListener(bool hold) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), hold_(hold) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 256) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }
  size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Answers the connections held so far; later ones are held again unless
  // `for_good`.
  void release(bool for_good = false) {
    std::lock_guard lock(mutex_);
    if (for_good) hold_ = false;
    for (auto& fd : held_) answer(fd->get());
    held_.clear();
  }

 private:
  static void answer(int fd) { (void)!::send(fd, "y", 1, MSG_NOSIGNAL); }

  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto conn = std::make_unique<UniqueFd>(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn->get() < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      if (hold_) {
        held_.push_back(std::move(conn));
      } else {
        answer(conn->get());
      }
    }
  }

  UniqueFd fd_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  bool hold_;
  std::vector<std::unique_ptr<UniqueFd>> held_;
  std::atomic<size_t> accepted_{0};
  std::jthread thread_;  // last: stops before the rest goes
};

// The probe the tests inject: a real connection that counts as an answer only
// when the listener sends its byte (within 10 s). It also counts how many
// probes are under way at once.
struct CountingProbe {
  std::atomic<int> now{0}, most{0}, calls{0}, returned{0};

  ProbeFn fn() {
    return [this](const ProbeTarget& target) {
      ++calls;
      const int at_once = ++now;
      for (int seen = most; at_once > seen && !most.compare_exchange_weak(seen, at_once);) {
      }
      const bool ok = answered(target);
      --now;
      ++returned;
      return ok;
    };
  }

  static bool answered(const ProbeTarget& target) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.ip.c_str(), &addr.sin_addr) != 1) return false;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    return ::recv(fd.get(), &byte, 1, 0) == 1;
  }
};

// Every result the scheduler hands over, in arrival order.
class Results {
 public:
  ProbeResultFn fn() {
    return [this](const ProbeResult& r) {
      std::lock_guard lock(mutex_);
      all_.push_back(r);
    };
  }
  std::vector<ProbeResult> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  size_t count() const { return all().size(); }
  size_t count_for(const std::string& peer) const {
    size_t n = 0;
    for (const auto& r : all()) n += r.target.peer_id == peer;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProbeResult> all_;
};

SecureContact contact(std::string peer, std::string name, uint16_t port, std::string ip = "127.0.0.1") {
  return SecureContact{std::move(peer), std::move(name), std::move(ip), port, "", 1};
}

std::vector<SecureContact> book_of(size_t n, uint16_t port) {
  std::vector<SecureContact> book;
  for (size_t i = 0; i < n; ++i)
    book.push_back(contact("peer" + std::to_string(100000 + i), "c" + std::to_string(i), port));
  return book;
}

TEST(ProbeBudget, NeverMoreProbesAtOnceThanTheBudget) {
  ProbeListener listener(/*hold=*/true);
  CountingProbe probe;
  Results results;
  ProbeScheduler scheduler(probe.fn(), results.fn(), ProbeBudget{4, 1h});
  scheduler.update_book(book_of(30, listener.port()));

  // Each time the budget is in use, the held probes are answered and the next
  // ones come; more than four at once would show in either count.
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(wait_until([&] { return listener.held() == 4; })) << "round " << round;
    EXPECT_EQ(listener.accepted(), 4 * round);
    listener.release();
    ASSERT_TRUE(wait_until([&] { return results.count() == 4 * round; }));
  }
  EXPECT_EQ(probe.most, 4);
  listener.release(/*for_good=*/true);  // let the probes under way end
}

TEST(ProbeBudget, EachContactAtMostOncePerIntervalAndRepeatsSpread) {
  ProbeListener listener(/*hold=*/false);
  CountingProbe probe;
  Results results;
  constexpr auto interval = 400ms;
  constexpr size_t n = 5;
  const auto began = std::chrono::steady_clock::now();
  ProbeScheduler scheduler(probe.fn(), results.fn(), ProbeBudget{8, interval});
  scheduler.update_book(book_of(n, listener.port()));
  ASSERT_TRUE(wait_until([&] {
    for (size_t i = 0; i < n; ++i) {
      if (results.count_for("peer" + std::to_string(100000 + i)) < 3) return false;
    }
    return true;
  }));

  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> starts;
  for (const auto& r : results.all()) {
    EXPECT_EQ(r.reach, Reach::online);
    starts[r.target.peer_id].push_back(r.started);
  }
  std::chrono::steady_clock::time_point last_second_round{};
  for (const auto& [peer, times] : starts) {
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], interval) << peer << " probe " << i;
    last_second_round = std::max(last_second_round, times[1]);
  }
  // All five were new and went at once; their repeats do not come back in a
  // burst one interval later but spaced an interval's fifth apart.
  EXPECT_GE(last_second_round - began, interval + (n - 1) * (interval / n));
}

TEST(ProbeBudget, ALargeBookIsGoneThroughNoFasterThanTheMinimumGap) {
  ProbeListener listener(/*hold=*/false);
  CountingProbe probe;
  Results results;
  constexpr auto interval = 100ms, gap = 60ms;
  constexpr size_t n = 10;  // an interval's share would be 10 ms
  const auto began = std::chrono::steady_clock::now();
  ProbeScheduler scheduler(probe.fn(), results.fn(), ProbeBudget{8, interval, gap});
  scheduler.update_book(book_of(n, listener.port()));
  ASSERT_TRUE(wait_until([&] { return results.count() >= 2 * n; }));

  // Each start comes at or after its due time, and due times are a gap apart,
  // so the k-th repeat to start cannot start before interval + (k - 1) gaps.
  std::map<std::string, size_t> seen;
  std::vector<std::chrono::steady_clock::time_point> repeats;
  for (const auto& r : results.all()) {
    if (seen[r.target.peer_id]++ > 0) repeats.push_back(r.started);
  }
  std::sort(repeats.begin(), repeats.end());
  ASSERT_GE(repeats.size(), n);
  for (size_t k = 0; k < n; ++k) EXPECT_GE(repeats[k] - began, interval + k * gap) << "repeat " << k;
}

TEST(ProbeBudget, ResultsComeOneByOneAndUnprobedContactsReadUnknown) {
  ProbeListener slow(/*hold=*/true), quick(/*hold=*/false);
  CountingProbe probe;
  Results results;
  ProbeScheduler scheduler(probe.fn(), results.fn(), ProbeBudget{2, 1h});
  // Three contacts, two probes at once: the slow one holds a worker, the
  // quick ones pass through the other.
  scheduler.update_book({contact("AAAAAAAAAA", "slow", slow.port()), contact("bbbbbbbbbb", "quick", quick.port()),
                         contact("cccccccccc", "closed", quick.port(), "127.0.0.1x")});

  // The slow probe's connection may reach the kernel's queue before the
  // listener takes it up: wait for both.
  ASSERT_TRUE(wait_until([&] { return results.count() == 2 && slow.held() == 1; }));
  EXPECT_EQ(results.count(), 2u);
  const auto first = results.all();
  EXPECT_EQ(first[0].target.peer_id, "bbbbbbbbbb");
  EXPECT_EQ(first[0].reach, Reach::online);
  EXPECT_EQ(first[1].reach, Reach::offline);
  auto snap = scheduler.snapshot();
  EXPECT_EQ(snap.at("aaaaaaaaaa").reach, Reach::unknown);
  EXPECT_EQ(snap.at("aaaaaaaaaa").probed_at_ms, 0);
  EXPECT_EQ(snap.at("bbbbbbbbbb").reach, Reach::online);
  EXPECT_EQ(snap.at("cccccccccc").reach, Reach::offline);
  EXPECT_GT(snap.at("bbbbbbbbbb").probed_at_ms, 0);

  slow.release();
  ASSERT_TRUE(wait_until([&] { return results.count() == 3; }));
  EXPECT_EQ(results.all()[2].target.peer_id, "aaaaaaaaaa");
  EXPECT_EQ(scheduler.snapshot().at("aaaaaaaaaa").reach, Reach::online);
}

TEST(ProbeBudget, BookChangesDropRemovedContactsAndProbeNewOnesFirst) {
  ProbeListener slow(/*hold=*/true), quick(/*hold=*/false);
  CountingProbe probe;
  Results results;
  // One worker: results come strictly in the order the probes ran.
  ProbeScheduler scheduler(probe.fn(), results.fn(), ProbeBudget{1, 1h});
  scheduler.update_book({contact("bbbbbbbbbb", "kept", quick.port()), contact("dddddddddd", "moves", quick.port())});
  ASSERT_TRUE(wait_until([&] { return results.count() == 2; }));
  const auto kept_before = scheduler.snapshot().at("bbbbbbbbbb");

  scheduler.update_book({contact("aaaaaaaaaa", "goes", slow.port()), contact("BBBBBBBBBB", "kept", quick.port()),
                         contact("dddddddddd", "moves", quick.port(), "127.0.0.2")});
  ASSERT_TRUE(wait_until([&] { return slow.held() == 1; }));
  // "goes" is being probed; "moves" changed its address and starts over.
  auto snap = scheduler.snapshot();
  EXPECT_EQ(snap.at("bbbbbbbbbb"), kept_before);
  EXPECT_EQ(snap.at("dddddddddd").reach, Reach::unknown);

  scheduler.update_book({contact("bbbbbbbbbb", "kept", quick.port()),
                         contact("dddddddddd", "moves", quick.port(), "127.0.0.2"),
                         contact("eeeeeeeeee", "new", quick.port())});
  slow.release();
  ASSERT_TRUE(wait_until([&] { return results.count() == 4; }));
  const auto all = results.all();
  EXPECT_EQ(all[2].target, (ProbeTarget{"dddddddddd", "127.0.0.2", quick.port()}));
  EXPECT_EQ(all[3].target.peer_id, "eeeeeeeeee");
  EXPECT_EQ(probe.calls, 5);  // the removed contact's probe ran but reported nothing
  snap = scheduler.snapshot();
  EXPECT_EQ(snap.size(), 3u);
  EXPECT_FALSE(snap.contains("aaaaaaaaaa"));
  EXPECT_EQ(snap.at("bbbbbbbbbb"), kept_before);  // probed once in an hour at most
  EXPECT_EQ(snap.at("eeeeeeeeee").reach, Reach::online);
}

TEST(ProbeBudget, ContactsNeverProbedGoBeforeRepeatsThatAreDue) {
  ProbeListener slow(/*hold=*/true), quick(/*hold=*/false);
  CountingProbe probe;
  Results results;
  constexpr auto interval = 100ms;
  ProbeScheduler scheduler(probe.fn(), results.fn(), ProbeBudget{1, interval});
  scheduler.update_book({contact("aaaaaaaaaa", "repeat", quick.port())});
  ASSERT_TRUE(wait_until([&] { return results.count() == 1; }));
  // The one worker is held while the repeat falls due and a new contact comes.
  scheduler.update_book({contact("aaaaaaaaaa", "repeat", quick.port()), contact("ssssssssss", "slow", slow.port())});
  ASSERT_TRUE(wait_until([&] { return slow.held() == 1; }));
  std::this_thread::sleep_for(interval + 50ms);
  scheduler.update_book({contact("aaaaaaaaaa", "repeat", quick.port()), contact("ssssssssss", "slow", slow.port()),
                         contact("nnnnnnnnnn", "new", quick.port())});
  slow.release(/*for_good=*/true);
  ASSERT_TRUE(wait_until([&] { return results.count() >= 4; }));
  const auto all = results.all();
  EXPECT_EQ(all[1].target.peer_id, "ssssssssss");
  EXPECT_EQ(all[2].target.peer_id, "nnnnnnnnnn");
  EXPECT_EQ(all[3].target.peer_id, "aaaaaaaaaa");
}

TEST(ProbeBudget, DestroyedWhileProbesRunItWaitsForThemAndReportsNothingMore) {
  ProbeListener listener(/*hold=*/true);
  CountingProbe probe;
  Results results;
  auto scheduler = std::make_unique<ProbeScheduler>(probe.fn(), results.fn(), ProbeBudget{3, 1h});
  scheduler->update_book(book_of(10, listener.port()));
  ASSERT_TRUE(wait_until([&] { return listener.held() == 3; }));

  scheduler->stop();
  auto gone = std::async(std::launch::async, [&] { scheduler.reset(); });
  // It waits for the probes under way, which end once answered.
  EXPECT_EQ(gone.wait_for(100ms), std::future_status::timeout);
  listener.release();
  gone.get();
  EXPECT_EQ(probe.returned, 3);
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(results.count(), 0u);

  // Idle with nothing due for an hour, it still stops at once.
  ProbeListener quick(/*hold=*/false);
  auto idle = std::make_unique<ProbeScheduler>(probe.fn(), results.fn(), ProbeBudget{3, 1h});
  idle->update_book(book_of(2, quick.port()));
  ASSERT_TRUE(wait_until([&] { return results.count() == 2; }));
  idle.reset();
}

TEST(ProbeBudget, HostsThatNeverAnswerDoNotHoldBackTheOthers) {
  test::DroppingSubnet subnet;
  KORVANE_NEED_DROPPING_SUBNET(subnet);
  // The pings come four at once; the service answers each at once, one at a time.
  test::LoopbackService service(0, /*workers=*/1);
  service.on("GET", "/controller/comms/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"reachable":false})", "application/json");
  });
  ProbeListener hub(/*hold=*/false);
  std::atomic<int> copies{0};
  Results results;
  ProbeScheduler scheduler(service_probe([&] {
                             ++copies;
                             ServiceClient client({});
                             test::aim_client(client, service.port(), "tok");
                             return client;
                           }),
                           results.fn(), ProbeBudget{4, 1h});
  std::vector<SecureContact> book;
  for (int i = 0; i < 3; ++i)
    book.push_back(contact("aaaaaaaa0" + std::to_string(i), "far", 9994, subnet.host(20 + i)));
  book.push_back(contact("bbbbbbbbbb", "near", hub.port()));
  scheduler.update_book(book);

  ASSERT_TRUE(wait_until([&] { return results.count_for("bbbbbbbbbb") == 1; }));
  const auto snap = scheduler.snapshot();
  EXPECT_EQ(snap.at("bbbbbbbbbb").reach, Reach::online);
  EXPECT_EQ(snap.at("aaaaaaaa00").reach, Reach::unknown);  // still waiting out its connect
  ASSERT_TRUE(wait_until([&] { return results.count() == 4; }));
  for (const auto& r : results.all()) {
    EXPECT_EQ(r.reach, r.target.peer_id == "bbbbbbbbbb" ? Reach::online : Reach::offline) << r.target.peer_id;
  }
  EXPECT_EQ(copies, 4);  // one client of its own per probe
}

TEST(ProbeBudget, ListOrderOnlineFirstThenEveryoneElseByName) {
  const std::vector<SecureContact> book = {
      contact("aaaaaaaaa1", "zed", 1), contact("aaaaaaaaa2", "Bob", 1),   contact("AAAAAAAAA3", "alice", 1),
      contact("aaaaaaaaa4", "bob", 1), contact("aaaaaaaaa5", "Carol", 1), contact("aaaaaaaaa6", "amy", 1),
  };
  const ReachSnapshot states = {
      {"aaaaaaaaa1", {Reach::online, 5}},
      {"aaaaaaaaa3", {Reach::online, 5}},
      {"aaaaaaaaa4", {Reach::offline, 5}},
      {"aaaaaaaaa5", {Reach::unknown, 0}},
      // aaaaaaaaa2 and aaaaaaaaa6 were never seen by the scheduler: unknown.
  };
  std::vector<std::pair<std::string, Reach>> got;
  for (const auto& c : order_for_list(book, states)) got.emplace_back(c.contact.name, c.reach);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Reach>>{{"alice", Reach::online},
                                                             {"zed", Reach::online},
                                                             {"amy", Reach::unknown},
                                                             {"Bob", Reach::unknown},
                                                             {"bob", Reach::offline},
                                                             {"Carol", Reach::unknown}}));
  EXPECT_TRUE(order_for_list({}, states).empty());
}

}  // namespace
}  // namespace korvane::secure_chat::contacts
