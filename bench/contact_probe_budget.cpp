// Contact reachability at scale under the probe budget (a plain measurement).
//  1. N unreachable contacts (default 1,000), the real probe (system ping, the
//     service's ping, TCP connect) against hosts that never answer: a /16 on a
//     veth pair whose far end sits, without an address, in a network namespace
//     made here. Prints when the list could show (every contact unknown), how
//     many results came within one and two intervals, the time until every
//     contact had one, and the CPU the process used. Needs root; skipped otherwise.
//  2. M contacts (default 5,000) over the interval after their first round,
//     with a probe that answers at once and with a real TCP connect to a
//     loopback listener: the CPU the process used per interval and the probes run.
// Run: build/bench/contact_probe_budget [--contacts 1000] [--many 5000]
//        [--budget 8] [--interval-ms 10000] [--min-gap-ms 50] [--max-wait-s 60]
//        [--only unreachable|many]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "secure_chat/contacts/probe_budget.h"
#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "util/unique_fd.h"

namespace {

using namespace korvane;
using namespace korvane::secure_chat::contacts;
using Clock = std::chrono::steady_clock;

struct Options {
  size_t contacts = 1000, many = 5000, budget = 8;
  std::chrono::milliseconds interval{10000};
  std::chrono::seconds max_wait{60};
  std::chrono::milliseconds min_gap = ProbeBudget{}.min_gap;
  std::string only;  // "unreachable" or "many": that part alone
};

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Every address of 10.216.0.0/16 but .0.1 never answers; traffic stays on the veth.
class DroppingNet {
 public:
  DroppingNet() {
    const std::string id = std::to_string(::getpid() % 10000);
    ns_ = "kvpb" + id;
    near_ = "kvpb" + id + "a";
    const std::string far = "kvpb" + id + "b";
    ok_ = ::geteuid() == 0 && run("ip netns add " + ns_) &&
          run("ip link add " + near_ + " type veth peer name " + far) && run("ip link set " + far + " netns " + ns_) &&
          run("ip addr add 10.216.0.1/16 dev " + near_) && run("ip link set " + near_ + " up") &&
          run("ip netns exec " + ns_ + " ip link set " + far + " up");
  }
  ~DroppingNet() {
    run("ip link del " + near_);
    run("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  static std::string host(size_t n) {
    return "10.216." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
  }

 private:
  std::string ns_, near_;
  bool ok_ = false;
};

// Accepts and closes every connection, so a TCP probe of it succeeds.
class AcceptingListener {
 public:
  AcceptingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 1024) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      }
    });
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// This process and its children (the system ping), user and system time.
double cpu_seconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<SecureContact> book(size_t n, const std::function<std::string(size_t)>& ip, uint16_t port) {
  std::vector<SecureContact> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char peer[16];
    std::snprintf(peer, sizeof peer, "%010zx", i);
    out.push_back({peer, "contact " + std::to_string(i), ip(i), port, "", 1});
  }
  return out;
}

void unreachable(const Options& o) {
  DroppingNet net;
  if (!net.ok()) {
    std::printf("unreachable: skipped (needs root and iproute2 for a network namespace)\n");
    return;
  }
  // No service on this port: its ping fails at once, as for a stopped service.
  const uint16_t no_service = [] {
    AcceptingListener gone;
    return gone.port();
  }();
  std::atomic<size_t> done{0};
  ProbeScheduler scheduler(
      service_probe([no_service] {
        ServiceClient client({});
        detail::state_of(client).port = no_service;
        detail::state_of(client).auth_token_field = "bench";
        detail::state_of(client).base_url = "http://127.0.0.1:" + std::to_string(no_service) + "/";
        detail::state_of(client).online = true;
        return client;
      }),
      [&](const ProbeResult&) { ++done; }, ProbeBudget{o.budget, o.interval, o.min_gap});
  const auto contacts = book(o.contacts, DroppingNet::host, 9994);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  scheduler.update_book(contacts);
  const auto list = order_for_list(contacts, scheduler.snapshot());
  const double list_ms = seconds_since(t0) * 1e3;

  size_t at_one = 0, at_two = 0;
  double all_s = -1;
  while (seconds_since(t0) < static_cast<double>(o.max_wait.count())) {
    const double t = seconds_since(t0);
    const size_t d = done;
    if (t <= std::chrono::duration<double>(o.interval).count()) at_one = d;
    if (t <= 2 * std::chrono::duration<double>(o.interval).count()) at_two = d;
    if (d >= o.contacts) {
      all_s = t;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpu = cpu_seconds() - cpu0;
  std::printf("unreachable: %zu contacts, budget %zu, interval %.1f s\n", o.contacts, o.budget,
              std::chrono::duration<double>(o.interval).count());
  std::printf("  list ready (all unknown, %zu rows): %.1f ms\n", list.size(), list_ms);
  std::printf("  results within 1 interval: %zu, within 2 intervals: %zu\n", at_one, at_two);
  if (all_s >= 0) {
    std::printf("  every contact has a result after %.1f s (%.2f intervals)\n", all_s,
                all_s / std::chrono::duration<double>(o.interval).count());
  } else {
    std::printf("  after %lld s: %zu of %zu results (stopped waiting)\n", static_cast<long long>(o.max_wait.count()),
                done.load(), o.contacts);
  }
  std::printf("  CPU used meanwhile: %.2f s\n", cpu);
  scheduler.stop();
}

void many(const Options& o, const char* label, ProbeFn probe) {
  AcceptingListener listener;
  std::atomic<size_t> done{0};
  ProbeScheduler scheduler(
      std::move(probe), [&](const ProbeResult&) { ++done; }, ProbeBudget{o.budget, o.interval, o.min_gap});
  const auto contacts = book(
      o.many, [](size_t) { return std::string("127.0.0.1"); }, listener.port());
  const auto t0 = Clock::now();
  scheduler.update_book(contacts);
  while (done < o.many && seconds_since(t0) < static_cast<double>(o.max_wait.count())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double first_round = seconds_since(t0);
  // The repeats of the first round spread over the interval after it: measure that one.
  const auto from = std::max(Clock::now(), t0 + o.interval);
  std::this_thread::sleep_until(from);
  const size_t before = done;
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_until(from + o.interval);
  const double cpu = cpu_seconds() - cpu0;
  std::printf(
      "%s: %zu contacts, budget %zu, min gap %lld ms: first round %.2f s; next interval: %zu probes, CPU %.3f s (%.1f %% of one core)\n",
      label, o.many, o.budget, static_cast<long long>(o.min_gap.count()), first_round, done - before, cpu,
      100.0 * cpu / std::chrono::duration<double>(o.interval).count());
  scheduler.stop();
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--only") o.only = argv[i + 1];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (key == "--min-gap-ms" && value >= 0) o.min_gap = std::chrono::milliseconds(value);
    if (value <= 0) continue;
    if (key == "--contacts") o.contacts = static_cast<size_t>(value);
    if (key == "--many") o.many = static_cast<size_t>(value);
    if (key == "--budget") o.budget = static_cast<size_t>(value);
    if (key == "--interval-ms") o.interval = std::chrono::milliseconds(value);
    if (key == "--max-wait-s") o.max_wait = std::chrono::seconds(value);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.only != "many") unreachable(o);
  if (o.only == "unreachable") return 0;
  many(o, "reachable, probe answers at once", [](const ProbeTarget&) { return true; });
  many(o, "reachable, TCP connect on loopback", [](const ProbeTarget& t) { return tcp_port_open(t.ip, t.port); });
  // The real probe of a host that answers: the system ping of 127.0.0.1.
  many(o, "reachable, the real probe (system ping) on loopback", service_probe([] { return ServiceClient({}); }));
  return 0;
}
