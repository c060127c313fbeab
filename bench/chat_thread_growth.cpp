// Send click to the echo's line, early and late in a long thread: the
// window's controller (with a view that keeps the thread's text as the real
// one does, whole texts and appended lines) sends to the stand-in's echo peer
// through its hub worker, and the clock runs from the send until the echo's
// line reaches the view. Measured at message 10 and again once the thread has
// had 10,000 messages (the ones between are filed as incoming messages), in
// one run; prints both medians and their ratio.
//   build/bench/chat_thread_growth [--messages N] [--samples K]   (defaults 10000, 30)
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
#include <string>
#include <vector>

#include "secure_chat/window/controller.h"
#include "standin_process.hpp"
#include "util/app_paths.h"

namespace {

using namespace korvane;
using namespace korvane::secure_chat;
using Clock = std::chrono::steady_clock;

constexpr char kSelf[] = "8f3e2a91c4";
constexpr char kNet[] = "c7d3a1f0e8b24a61";
constexpr char kEcho[] = "e60c4a7d21";  // 127.0.0.2

std::string scenario() {
  return std::string(R"({"node":{"address":")") + kSelf + R"("},"peers":[{"address":")" + kEcho +
         R"(","ip":"127.0.0.2","name":"Echo"}],"networks":[{"id":")" + kNet +
         R"(","name":"n","joined":true,"members":[")" + kEcho + R"("]}]})";
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) { g_idle_add(run_posted, new std::function<void()>(std::move(fn))); }

bool run_until(const std::function<bool()>& done, double limit_s) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit_s);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  return done();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t messages = 10000, samples = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::strtoul(argv[i + 1], nullptr, 10);
  }
  char dir_template[] = "/tmp/korvane-thread-growth-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  APPLICATION_HOME = dir + "/app";
  ::setenv("HOME", (dir + "/home").c_str(), 1);

  test::StandinOptions options;
  options.scenario_json = scenario();
  test::StandinProcess standin(options);
  ::setenv("KORVANE_SERVICE_HOME", standin.home().c_str(), 1);
  if (!contacts::save_contacts({{kEcho, "Echo", "127.0.0.2", standin.webhub_port(), kNet, 1}}).ok()) return 1;

  // The view: the thread's text as the window's would hold it.
  std::string thread;
  window::ControllerView view;
  view.show_thread = [&](const std::string& text) { thread = text; };
  view.append_thread = [&](const std::string& text) { thread += text; };
  ServiceClient first({"status", "network", "peer"});
  const window::StartFacts start = window::read_start_facts(first);
  auto controller = std::make_unique<window::Controller>(std::make_shared<window::GuardedClient>(first), post, view);
  controller->start(start);
  controller->refill_networks();
  auto& state = controller->state();
  if (!run_until([&] { return state.session.webhub_connected && state.selected_contact().has_value(); }, 30)) {
    std::fprintf(stderr, "the hub or the contact never came\n");
    return 1;
  }
  const guint timer = g_timeout_add(
      window::kTimerMs,
      [](gpointer c) -> gboolean {
        static_cast<window::Controller*>(c)->on_tick();
        return G_SOURCE_CONTINUE;
      },
      controller.get());

  size_t sent = 0;
  const auto round_trip = [&]() -> double {
    const std::string text = "bench " + std::to_string(sent++);
    const std::string want = "echo: " + text;
    const size_t from = thread.size();
    const auto t0 = Clock::now();
    if (controller->send(text) != window::Controller::SendResult::Sent) return -1;
    if (!run_until([&] { return thread.find(want, from > 0 ? from - 1 : 0) != std::string::npos; }, 10)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const auto measure = [&] {
    std::vector<double> out;
    for (size_t i = 0; i < samples; ++i) {
      const double ms = round_trip();
      if (ms >= 0) out.push_back(ms);
    }
    return out;
  };

  while (sent < 5) round_trip();  // message 10: five sent, five echoes
  const auto early = measure();
  // Up to `messages`: the rest come in as the echo's lines would.
  const size_t have = state.session.thread_for(kEcho).size();
  for (size_t i = have; i < messages; ++i) {
    window::file_chat_message(state, {kNet, kEcho, "Echo", "filler " + std::to_string(i), 0});
  }
  controller->contacts_changed();  // shows the thread whole, as a refresh would
  const auto late = measure();
  g_source_remove(timer);

  const double a = median(early), b = median(late);
  std::printf(
      "send click to the echo's line: %.2f ms median at message ~10 (%zu samples), %.2f ms at message ~%zu "
      "(%zu samples); ratio %.2f\n",
      a, early.size(), b, messages, late.size(), a > 0 ? b / a : 0.0);
  controller->shutdown_hub();
  controller.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
