// How a flood of chat messages into the open thread treats the chat window's
// main loop. A GLib main loop runs a 1 ms heartbeat and records the longest
// gap between its beats while another thread hands 2,000 messages of 1 KB to
// the window's controller as the hub worker would. Then, with 100 and with
// 2,000 lines in the thread, the time from one more message's arrival to its
// line in the thread view. The view here is a plain text kept in memory (no
// widget), so the figures are the controller's own cost and its way of
// updating the view: appending the new line, or setting the whole text.
// Two runs, for comparison:
//   whole:    every event of the queue at once, the whole text set per line;
//   budgeted: the window's way, a few events per turn, each line appended.
// Setting the whole text per line grows with the square of the flood, so the
// "whole" run takes a smaller flood (--whole-messages, default 300).
//   build/bench/chat_ui_flood [--messages N] [--whole-messages N]   (defaults 2000, 300)
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "secure_chat/webhub/channel.h"
#include "secure_chat/window/controller.h"

namespace {

using namespace korvane;
using namespace korvane::secure_chat;
using Clock = std::chrono::steady_clock;

constexpr char kPeer[] = "e60c4a7d21";
constexpr char kNetwork[] = "c7d3a1f0e8b24a61";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) { g_idle_add(run_posted, new std::function<void()>(std::move(fn))); }

// Runs the main loop until `done` holds, recording the longest gap between beats.
double loop_until(const std::function<bool()>& done) {
  struct Beat {
    Clock::time_point last = Clock::now();
    double longest = 0;
  } beat;
  const guint timer = g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Beat*>(data);
        const auto now = Clock::now();
        b->longest = std::max(b->longest, ms_between(b->last, now));
        b->last = now;
        return G_SOURCE_CONTINUE;
      },
      &beat);
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(timer);
  return beat.longest;
}

struct Run {
  double longest_gap_ms = 0, flood_ms = 0, one_at_100_ms = 0, one_at_all_ms = 0;
};

struct Window {
  std::string thread;
  size_t lines_shown = 0;
  std::optional<webhub::Sender<webhub::HubEvent>> events;
  std::unique_ptr<window::Controller> controller;

  explicit Window(bool budgeted) {
    window::ControllerView view;
    view.show_thread = [this](const std::string& text) {
      thread = text;
      lines_shown = static_cast<size_t>(std::count(thread.begin(), thread.end(), '\n'));
    };
    if (budgeted) {
      view.append_thread = [this](const std::string& text) {
        thread += text;
        ++lines_shown;
      };
    }
    window::ControllerOptions o;
    if (!budgeted) {
      o.hub_events_per_turn = std::numeric_limits<size_t>::max();
      o.hub_drain_budget = std::chrono::hours(1);
    }
    o.spawn_hub = [this](std::string, std::string, uint16_t) {
      auto [commands_tx, commands_rx] = webhub::make_channel<webhub::HubCommand>();
      auto [events_tx, events_rx] = webhub::make_channel<webhub::HubEvent>();
      events.emplace(std::move(events_tx));
      (void)commands_rx;  // nothing is sent in this measurement
      return std::optional(webhub::HubChannels{std::move(commands_tx), std::move(events_rx), std::nullopt});
    };
    controller = std::make_unique<window::Controller>(
        std::make_shared<window::GuardedClient>(ServiceClient({"status"})), post, std::move(view), std::move(o));
    window::StartFacts start;
    start.facts = window::ServiceFacts{true, true, "8f3e2a91c4", "Me", 9994};
    start.hub_answers = true;
    controller->start(start);
    auto& s = controller->state();
    window::apply_networks(s, {{kNetwork, kNetwork}});
    s.contacts = {contacts::ContactView{{kPeer, "Echo", "127.0.0.2", 9994, kNetwork, 1}, true}};
    controller->contacts_changed();
  }

  void arrive(int i, const std::string& body) {
    events->send(webhub::HubEvent{
        webhub::HubEvent::Chat{webhub::ChatIncoming{kNetwork, kPeer, "Echo", std::to_string(i) + " " + body, 1000}}});
  }

  // From arrival to the line in the view, for one more message.
  double one_more(int i, const std::string& body) {
    const size_t before = lines_shown;
    const auto start = Clock::now();
    arrive(i, body);
    loop_until([&] { return lines_shown > before; });
    return ms_between(start, Clock::now());
  }
};

Run measure(bool budgeted, int messages) {
  const std::string body(1024, 'x');
  Window w(budgeted);
  Run r;
  for (int i = 0; i < 100; ++i) w.arrive(i, body);
  loop_until([&] { return w.lines_shown >= 100; });
  r.one_at_100_ms = w.one_more(100, body);

  const auto start = Clock::now();
  std::thread feeder([&] {
    for (int i = 0; i < messages; ++i) w.arrive(1000 + i, body);
  });
  r.longest_gap_ms = loop_until([&] { return w.lines_shown >= static_cast<size_t>(101 + messages); });
  r.flood_ms = ms_between(start, Clock::now());
  feeder.join();
  r.one_at_all_ms = w.one_more(99999, body);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000, whole_messages = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--whole-messages") == 0) whole_messages = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("messages of 1 KB into the open thread (after 100 lines); the view kept in memory\n");
  std::printf("%-10s %9s %16s %12s %18s %20s\n", "mode", "messages", "longest stall ms", "flood ms", "one more @100 ms",
              "one more @all ms");
  for (const bool budgeted : {false, true}) {
    const int n = budgeted ? messages : whole_messages;
    const Run r = measure(budgeted, n);
    std::printf("%-10s %9d %16.1f %12.1f %18.3f %20.3f\n", budgeted ? "budgeted" : "whole", n, r.longest_gap_ms,
                r.flood_ms, r.one_at_100_ms, r.one_at_all_ms);
    std::fflush(stdout);
  }
  return 0;
}
