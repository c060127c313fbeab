// The chat threads under a flood, without a display.
//  - Filing one message into the thread on screen (the text to append comes
//    with it) when the thread holds 100 and 2,000 lines: the cost must not
//    grow with the thread. The whole view's text at 2,000 lines for comparison.
//  - 300 messages of 256 KiB from as many strangers: threads kept and the
//    process's resident memory before, after the flood, and after the window
//    state is gone.
// Run: build/bench/chat_threads_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "secure_chat/window/window_state.h"

namespace {

using namespace korvane::secure_chat;

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

window::WindowState window_on_alice(size_t lines) {
  window::WindowState s;
  window::apply_networks(s, {{"3f5a9c2e71d04b68", "Lab"}});
  s.contacts = {{{"a1b2c3d4e5", "Alice", "10.0.0.2", 9994, "3f5a9c2e71d04b68", 1}, true}};
  window::refill_contacts_filtered(s);
  for (size_t i = 0; i < lines; ++i) {
    window::file_chat_message(s, {"3f5a9c2e71d04b68", "a1b2c3d4e5", "Alice", std::string(1024, 'x'), 0});
  }
  return s;
}

void BM_FileIntoShownThread(benchmark::State& state) {
  window::WindowState s = window_on_alice(static_cast<size_t>(state.range(0)));
  const webhub::ChatIncoming m{"3f5a9c2e71d04b68", "a1b2c3d4e5", "Alice", std::string(1024, 'x'), 0};
  for (auto _ : state) {
    auto added = window::file_chat_message(s, m);
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(BM_FileIntoShownThread)->Arg(100)->Arg(2000);

void BM_WholeThreadView(benchmark::State& state) {
  const window::WindowState s = window_on_alice(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(window::thread_view_text(s));
}
BENCHMARK(BM_WholeThreadView)->Arg(2000);

void BM_StrangerFlood(benchmark::State& state) {
  for (auto _ : state) {
    const double before = resident_mb();
    double flooded = 0;
    size_t threads = 0;
    {
      window::WindowState s = window_on_alice(0);
      for (int i = 0; i < 300; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "ee%08d", i);
        window::file_chat_message(s, {"3f5a9c2e71d04b68", id, "Flood", std::string(256 * 1024, 'y'), 0});
      }
      flooded = resident_mb();
      threads = s.session.threads.size();
    }
    state.counters["threads_kept"] = static_cast<double>(threads);
    state.counters["rss_before_MB"] = before;
    state.counters["rss_flooded_MB"] = flooded;
    state.counters["rss_after_MB"] = resident_mb();
  }
}
BENCHMARK(BM_StrangerFlood)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
