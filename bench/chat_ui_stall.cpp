// How long a chat window's main loop stalls with 10 saved contacts whose
// hosts never answer. A GLib main loop runs a 10 ms heartbeat and records the
// gaps between its beats while the window's periodic work runs against a
// stand-in service: the contacts' status refresh every 10 s, the incoming
// poll every 2 s and one relay to an unreachable contact. Three times, in
// one run:
//   idle:     the heartbeat alone, the machine's own scheduling noise;
//   blocking: the calls made directly in main-loop callbacks;
//   threaded: the window's way, each call on a thread of its own and its
//             result handed back to the main loop as an idle callback.
// The blocking form exists only here, for comparison.
// Needs root (a network namespace whose hosts drop traffic); without it the
// program says so and exits 0 with no figures.
//   build-bench/bench/chat_ui_stall [--seconds N]   (default 60 per run)
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/window/background.h"
#include "secure_chat/window/jobs.h"
#include "standin_process.hpp"
#include "util/app_paths.h"

namespace {

using namespace korvane;
using namespace korvane::secure_chat;

constexpr char kSelf[] = "5e1f5e1f00";
constexpr char kNetwork[] = "1000000000000f01";
constexpr int kContacts = 10;
constexpr int kBeatMs = 10;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A /24 on a veth pair whose far end sits, without an address, in a network
// namespace made here: its other addresses never answer.
class DroppingSubnet {
 public:
  DroppingSubnet() {
    const std::string id = std::to_string(::getpid());
    ns_ = "kvstall" + id;
    near_ = "kvs" + id + "a";
    const std::string far = "kvs" + id + "b";
    prefix_ = "10.216." + std::to_string(::getpid() % 200) + ".";
    ok_ = run("ip netns add " + ns_) && run("ip link add " + near_ + " type veth peer name " + far) &&
          run("ip link set " + far + " netns " + ns_) && run("ip addr add " + prefix_ + "1/24 dev " + near_) &&
          run("ip link set " + near_ + " up") && run("ip netns exec " + ns_ + " ip link set " + far + " up");
  }
  ~DroppingSubnet() {
    run("ip link del " + near_);
    run("ip netns del " + ns_);
  }
  DroppingSubnet(const DroppingSubnet&) = delete;
  DroppingSubnet& operator=(const DroppingSubnet&) = delete;
  bool ok() const { return ok_; }
  std::string host(int n) const { return prefix_ + std::to_string(n); }

 private:
  std::string ns_, near_, prefix_;
  bool ok_ = false;
};

std::string peer_id(int i) { return "fa0000000" + std::to_string(i); }

// The far peers are named in the scenario, so the service's ping really tries them.
std::string scenario(const DroppingSubnet& subnet) {
  std::string peers, members;
  for (int i = 0; i < kContacts; ++i) {
    const std::string sep = i ? "," : "";
    peers += sep + R"({"address":")" + peer_id(i) + R"(","ip":")" + subnet.host(10 + i) + R"(","name":"Far )" +
             std::to_string(i) + R"(","behavior":"remote"})";
    members += sep + "\"" + peer_id(i) + "\"";
  }
  return std::string(R"({"node":{"address":")") + kSelf + R"("},"peers":[)" + peers + R"(],"networks":[{"id":")" +
         kNetwork + R"(","name":"far-away","joined":true,"members":[)" + members + "]}]}";
}

struct TempHome {
  TempHome() {
    char name[] = "/tmp/korvane-stall-bench-XXXXXX";
    if (::mkdtemp(name) != nullptr) dir = name;
  }
  ~TempHome() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
};

// ---- the heartbeat ----

struct Beats {
  gint64 last_us = 0;
  bool recording = false;
  std::vector<double> gaps_ms;
};

gboolean on_beat(gpointer data) {
  auto* b = static_cast<Beats*>(data);
  const gint64 now = g_get_monotonic_time();
  if (b->recording && b->last_us != 0) b->gaps_ms.push_back((now - b->last_us) / 1000.0);
  b->last_us = now;
  return G_SOURCE_CONTINUE;
}

// ---- one design's run ----

struct Work {
  window::GuardedClient* client;
  std::string self;
  window::OutgoingMessage relay;
  bool threaded = false;
  bool idle = false;  // no work at all: the machine's own scheduling noise
  // Counted on the main loop.
  int refreshes = 0, polls = 0, relays = 0, in_flight = 0;
  bool refresh_running = false, poll_running = false;
  double longest_call_ms = 0;
};

// Runs fn on the main loop (from any thread), as the window's uiQueueMain does.
void post_to_loop(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Either calls `job` here and `done` with its result, or runs `job` on a
// thread of its own and hands the result back to the main loop.
template <class R>
void dispatch(Work& w, std::function<R()> job, std::function<void(R)> done) {
  if (!w.threaded) {
    const gint64 start = g_get_monotonic_time();
    R result = job();
    w.longest_call_ms = std::max(w.longest_call_ms, (g_get_monotonic_time() - start) / 1000.0);
    done(std::move(result));
    return;
  }
  ++w.in_flight;
  const bool started = window::run_detached([job, done, &w] {
    R result = job();
    post_to_loop([done, result = std::move(result), &w]() mutable {
      --w.in_flight;
      done(std::move(result));
    });
  });
  if (!started) {
    --w.in_flight;
    std::fprintf(stderr, "chat_ui_stall: cannot start a thread\n");
  }
}

gboolean on_refresh(gpointer data) {
  auto* w = static_cast<Work*>(data);
  if (w->refresh_running) return G_SOURCE_CONTINUE;
  w->refresh_running = true;
  auto* client = w->client;
  dispatch<window::ContactsLoad>(
      *w, [client] { return window::load_contacts(*client, std::string(kNetwork), /*full=*/false); },
      [w](window::ContactsLoad load) {
        w->refresh_running = false;
        if (load.book.size() == kContacts) ++w->refreshes;
      });
  return G_SOURCE_CONTINUE;
}

gboolean on_poll(gpointer data) {
  auto* w = static_cast<Work*>(data);
  if (w->poll_running) return G_SOURCE_CONTINUE;
  w->poll_running = true;
  auto* client = w->client;
  const std::string self = w->self;
  dispatch<std::vector<webhub::ChatIncoming>>(
      *w, [client, self] { return window::poll_incoming(*client, self); },
      [w](std::vector<webhub::ChatIncoming>) {
        w->poll_running = false;
        ++w->polls;
      });
  return G_SOURCE_CONTINUE;
}

gboolean on_relay(gpointer data) {
  auto* w = static_cast<Work*>(data);
  auto* client = w->client;
  const window::OutgoingMessage m = w->relay;
  dispatch<bool>(
      *w, [client, m] { return window::relay_message(*client, m); }, [w](bool) { ++w->relays; });
  return G_SOURCE_REMOVE;
}

struct Figures {
  double longest_ms = 0, p99_ms = 0;
  size_t over_100 = 0, beats = 0;
};

Figures summarize(std::vector<double> gaps) {
  Figures f;
  if (gaps.empty()) return f;
  std::sort(gaps.begin(), gaps.end());
  f.beats = gaps.size();
  f.longest_ms = gaps.back();
  f.p99_ms = gaps[std::min(gaps.size() - 1, static_cast<size_t>(0.99 * (gaps.size() - 1) + 0.5))];
  f.over_100 = static_cast<size_t>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 100.0; }));
  return f;
}

Figures measure(Work& w, int seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Beats beats;
  beats.recording = true;
  std::vector<guint> sources = {g_timeout_add(kBeatMs, on_beat, &beats)};
  if (!w.idle) {
    sources.push_back(g_timeout_add(10000, on_refresh, &w));
    sources.push_back(g_timeout_add(2000, on_poll, &w));
    sources.push_back(g_timeout_add(5000, on_relay, &w));
  }
  struct Stop {
    GMainLoop* loop;
    Beats* beats;
    Work* work;
  } stop{loop, &beats, &w};
  // At the end the heartbeat stops counting; the loop then waits for any
  // threaded job still out, so none hands its result to the next run.
  g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Stop*>(data);
        s->beats->recording = false;
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
              auto* s = static_cast<Stop*>(data);
              if (s->work->in_flight > 0) return G_SOURCE_CONTINUE;
              g_main_loop_quit(s->loop);
              return G_SOURCE_REMOVE;
            },
            s);
        return G_SOURCE_REMOVE;
      },
      &stop);
  g_main_loop_run(loop);
  for (guint id : sources) {
    if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
  }
  g_main_loop_unref(loop);
  return summarize(beats.gaps_ms);
}

int parse_seconds(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      std::exit(2);
    }
  }
  if (seconds < 1) {
    std::fprintf(stderr, "chat_ui_stall: --seconds wants a whole number of seconds, at least 1\n");
    std::exit(2);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = parse_seconds(argc, argv);
  if (::geteuid() != 0) {
    std::printf("chat_ui_stall: needs root to make a network namespace whose hosts drop traffic; no figures.\n");
    return 0;
  }
  DroppingSubnet subnet;
  if (!subnet.ok()) {
    std::printf("chat_ui_stall: cannot create a network namespace with a veth pair (iproute2?); no figures.\n");
    return 0;
  }
  TempHome home;
  // The client keeps a per-user copy of the token under HOME: a home of its own.
  ::setenv("HOME", home.dir.c_str(), 1);
  APPLICATION_HOME = home.dir + "/app";
  std::vector<contacts::SecureContact> book;
  for (int i = 0; i < kContacts; ++i) {
    book.push_back({peer_id(i), "Far " + std::to_string(i), subnet.host(10 + i), 9994, kNetwork, 1700000000000});
  }
  if (auto saved = contacts::save_contacts(book); !saved) {
    std::fprintf(stderr, "chat_ui_stall: cannot write the contacts: %s\n", saved.error().c_str());
    return 1;
  }

  test::StandinOptions options;
  options.scenario_json = scenario(subnet);
  test::StandinProcess standin(options);
  ::setenv("KORVANE_SERVICE_HOME", standin.home().c_str(), 1);
  ServiceClient raw({"status", "network", "peer"});
  raw.sync();
  if (!raw.connected()) {
    std::fprintf(stderr, "chat_ui_stall: the stand-in service is not usable: %s\n%s\n", raw.offline_hint().c_str(),
                 standin.output().c_str());
    return 1;
  }
  const std::string self = raw.self_address();
  window::GuardedClient client(std::move(raw));
  window::OutgoingMessage relay;
  relay.network_id = kNetwork;
  relay.peer_id = peer_id(0);
  relay.host = subnet.host(10);
  relay.sender_id = self;
  relay.sender_name = "Bench";
  relay.text = "are you there?";
  relay.ports = {9994};

  std::printf(
      "%d contacts on hosts that drop traffic; refresh every 10 s, poll every 2 s, one relay at 5 s; "
      "heartbeat every %d ms; %d s per run\n",
      kContacts, kBeatMs, seconds);
  Work idle{&client, self, relay};
  idle.idle = true;
  const Figures base = measure(idle, seconds);
  Work blocking{&client, self, relay};
  const Figures a = measure(blocking, seconds);
  Work threaded{&client, self, relay};
  threaded.threaded = true;
  const Figures b = measure(threaded, seconds);

  std::printf("%-28s %12s %10s %12s %8s %9s %6s %7s\n", "design", "longest gap", "p99 gap", "gaps >100ms", "beats",
              "refreshes", "polls", "relays");
  const auto row = [](const char* name, const Figures& f, const Work& w) {
    std::printf("%-28s %9.1f ms %7.1f ms %12zu %8zu %9d %6d %7d\n", name, f.longest_ms, f.p99_ms, f.over_100, f.beats,
                w.refreshes, w.polls, w.relays);
  };
  row("idle (heartbeat only)", base, idle);
  row("blocking (calls on the loop)", a, blocking);
  row("window (threads + idle)", b, threaded);
  std::printf("longest single blocking call: %.1f ms\n", blocking.longest_call_ms);
  return 0;
}
