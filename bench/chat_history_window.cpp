// The chat window's controller with conversations kept on disk.
//  - Opening: a thread of 100,000 stored lines against one of 10, each in its
//    own database. Times from the controller's start to the window's thread
//    view first set (window shown) and to the newest stored line in it.
//  - Storing: 10,000 incoming messages of 200 bytes into the open thread,
//    as the hub worker hands them over. Time per message until the last one
//    is on disk, and the main loop's longest stall meanwhile (a 1 ms
//    heartbeat), against the same flood with nothing kept.
// The view is a plain text in memory (no widget): the figures are the
// controller's and the database thread's own.
//   build/bench/chat_history_window [--lines N] [--messages N]   (defaults 100000, 10000)
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "secure_chat/history/history_store.h"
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

// Thread-safe: g_idle_add may be called from any thread.
void post(std::function<void()> fn) { g_idle_add(run_posted, new std::function<void()>(std::move(fn))); }

// Runs the main loop until `done` holds; the longest gap between 1 ms beats.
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

std::string stored_text(int i) { return "stored line " + std::to_string(i) + " of an ordinary conversation"; }

void fill(const std::string& path, int lines) {
  auto opened = history::open_history(path);
  opened.store->begin();
  for (int i = 0; i < lines; ++i) {
    history::NewLine line;
    line.thread = {kNetwork, kPeer};
    line.direction = i % 3 == 0 ? history::Direction::Outgoing : history::Direction::Incoming;
    line.sender_id = i % 3 == 0 ? "me" : kPeer;
    line.sender_name = "Echo";
    line.at_ms = 1700000000000 + int64_t{i} * 1000;
    line.text = stored_text(i);
    line.state = i % 3 == 0 ? history::DeliveryState::Delivered : history::DeliveryState::Received;
    if (i % 3 == 0) line.message_id = "bench-" + std::to_string(i);
    opened.store->append(line);
    if (i % 10000 == 9999) {
      opened.store->commit();
      opened.store->begin();
    }
  }
  opened.store->commit();
}

struct Window {
  std::string thread;
  std::optional<Clock::time_point> first_shown;
  std::optional<webhub::Sender<webhub::HubEvent>> events;
  std::unique_ptr<window::Controller> controller;

  explicit Window(const std::string& history_path) {
    window::ControllerView view;
    view.show_thread = [this](const std::string& text) {
      if (!first_shown) first_shown = Clock::now();
      thread = text;
    };
    view.append_thread = [this](const std::string& text) { thread += text; };
    window::ControllerOptions o;
    o.history_path = history_path;
    o.spawn_hub = [this](std::string, std::string, uint16_t) {
      auto [commands_tx, commands_rx] = webhub::make_channel<webhub::HubCommand>();
      auto [events_tx, events_rx] = webhub::make_channel<webhub::HubEvent>();
      events.emplace(std::move(events_tx));
      (void)commands_rx;
      return std::optional(webhub::HubChannels{std::move(commands_tx), std::move(events_rx), {}});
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
};

struct Opening {
  double shown_ms = 0, newest_ms = 0, longest_stall_ms = 0;
};

Opening open_thread(const std::string& path, int lines) {
  const std::string newest = stored_text(lines - 1);
  const auto start = Clock::now();
  Window w(path);
  Opening o;
  o.longest_stall_ms = loop_until([&] { return w.thread.find(newest) != std::string::npos; });
  o.newest_ms = ms_between(start, Clock::now());
  o.shown_ms = w.first_shown ? ms_between(start, *w.first_shown) : -1;
  w.controller.reset();
  return o;
}

struct Storing {
  double per_message_us = 0, longest_stall_ms = 0;
};

Storing store_flood(const std::string& path, int messages) {
  const std::string body(200, 'x');
  Window w(path);
  loop_until([&] { return w.first_shown.has_value(); });
  // The thread keeps its newest lines only: done when the last message is the view's last line.
  const std::string last = ": " + std::to_string(messages - 1) + " " + body + "\n";
  const auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    w.events->send(webhub::HubEvent{webhub::HubEvent::Chat{
        webhub::ChatIncoming{kNetwork, kPeer, "Echo", std::to_string(i) + " " + body, 1800000000000 + i}}});
  }
  Storing s;
  s.longest_stall_ms = loop_until([&] {
    return w.thread.size() >= last.size() && w.thread.compare(w.thread.size() - last.size(), last.size(), last) == 0;
  });
  // Every line on disk: closing the database writes what is still queued.
  w.controller->close_history();
  s.per_message_us = ms_between(start, Clock::now()) * 1000.0 / messages;
  w.controller.reset();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 100000, messages = 10000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::max(11, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::max(1, std::atoi(argv[i + 1]));
  }
  char dir_template[] = "/tmp/korvane-history-window-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  fill(dir + "/big.sqlite3", lines);
  fill(dir + "/small.sqlite3", 10);

  std::printf("opening a thread (time from start; the view kept in memory)\n");
  std::printf("%-14s %16s %18s %18s\n", "stored lines", "window shown ms", "newest visible ms", "longest stall ms");
  for (const auto& [name, count] : {std::pair{"/small.sqlite3", 10}, std::pair{"/big.sqlite3", lines}}) {
    const Opening o = open_thread(dir + name, count);
    std::printf("%-14d %16.2f %18.2f %18.2f\n", count, o.shown_ms, o.newest_ms, o.longest_stall_ms);
    std::fflush(stdout);
  }
  std::printf("\n%d incoming messages of 200 bytes into the open thread\n", messages);
  std::printf("%-14s %16s %18s\n", "kept", "per message us", "longest stall ms");
  for (const bool kept : {false, true}) {
    const Storing s = store_flood(kept ? dir + "/flood.sqlite3" : std::string(), messages);
    std::printf("%-14s %16.1f %18.2f\n", kept ? "on disk" : "nothing", s.per_message_us, s.longest_stall_ms);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
