// The chat history at scale.
//  - Open the database and read a thread's newest 200 lines: a thread of
//    100,000 lines against one of 10 in the same database, and a database
//    holding only the 10-line thread (what opening costs as the file grows;
//    the open does no whole-file read).
//  - The check of every page that follows the open on its own thread (grows
//    with the file; nothing waits for it).
//  - One page further back from deep inside the long thread.
//  - One more line at the end of a 10-line and of a 100,000-line thread.
//  - Store 10,000 incoming messages through the worker: time per message to
//    the last one on disk, and the enqueuing thread's longest single call
//    (counter longest_enqueue_us).
// Run: build-*/bench/history_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "secure_chat/history/history_store.h"
#include "secure_chat/history/page_check.h"
#include "secure_chat/history/history_worker.h"

namespace {

using namespace korvane::secure_chat::history;
using Clock = std::chrono::steady_clock;

constexpr const char* kNet = "8056c2e21c000001";
constexpr const char* kLongPeer = "0123456789";
constexpr const char* kShortPeer = "abcdef0123";
constexpr int kLongLines = 100000;

NewLine line_of(const char* peer, int64_t i) {
  NewLine line;
  line.thread = {kNet, peer};
  line.direction = i % 3 == 0 ? Direction::Outgoing : Direction::Incoming;
  line.sender_id = peer;
  line.sender_name = "A peer with an ordinary name";
  line.at_ms = 1700000000000 + i * 1000;
  line.text = "An ordinary chat message of about sixty characters, #" + std::to_string(i);
  line.state = line.direction == Direction::Outgoing ? DeliveryState::Delivered : DeliveryState::Received;
  line.unread = i % 50 == 0;
  return line;
}

class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/korvane-history-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    dir_ = name;
    fill(big(), kLongLines);
    fill(small(), 0);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string big() const { return dir_ + "/big.sqlite3"; }
  std::string small() const { return dir_ + "/small.sqlite3"; }
  std::string fresh(const std::string& name) const {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir_ + "/" + name + suffix);
    return dir_ + "/" + name;
  }

 private:
  static void fill(const std::string& path, int long_lines) {
    auto store = open_history(path).store;
    store->begin();
    for (int i = 0; i < long_lines; ++i) store->append(line_of(kLongPeer, i));
    for (int i = 0; i < 10; ++i) store->append(line_of(kShortPeer, i));
    store->commit();
  }
  std::string dir_;
};

const Scratch& scratch() {
  static const Scratch instance;
  return instance;
}

void open_and_read(benchmark::State& state, const std::string& path, const char* peer) {
  for (auto _ : state) {
    auto opened = open_history_quickly(path);
    auto lines = opened.store->newest({kNet, peer}, 200);
    if (!lines || lines->empty()) state.SkipWithError("no lines");
    benchmark::DoNotOptimize(lines);
  }
  state.counters["db_mib"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

void BM_OpenNewest200_Thread100000(benchmark::State& state) { open_and_read(state, scratch().big(), kLongPeer); }
void BM_OpenNewest200_Thread10_SameDb(benchmark::State& state) { open_and_read(state, scratch().big(), kShortPeer); }
void BM_OpenNewest200_Thread10_SmallDb(benchmark::State& state) { open_and_read(state, scratch().small(), kShortPeer); }
BENCHMARK(BM_OpenNewest200_Thread100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNewest200_Thread10_SameDb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenNewest200_Thread10_SmallDb)->Unit(benchmark::kMillisecond);

void BM_PageCheck(benchmark::State& state) {
  const std::string path = state.range(0) == kLongLines ? scratch().big() : scratch().small();
  for (auto _ : state) {
    if (check_history_pages(path).kind != PageVerdict::Kind::Sound) state.SkipWithError("not sound");
  }
}
BENCHMARK(BM_PageCheck)->Arg(10)->Arg(kLongLines)->Unit(benchmark::kMillisecond);

// Reads on an open store: the newest page of each thread, and a page deep
// in the long thread.
void BM_Newest200(benchmark::State& state) {
  auto store = open_history(scratch().big()).store;
  const char* peer = state.range(0) == kLongLines ? kLongPeer : kShortPeer;
  for (auto _ : state) benchmark::DoNotOptimize(store->newest({kNet, peer}, 200));
}
BENCHMARK(BM_Newest200)->Arg(10)->Arg(kLongLines)->Unit(benchmark::kMicrosecond);

void BM_OlderPage200_NearTheStart(benchmark::State& state) {
  auto store = open_history(scratch().big()).store;
  for (auto _ : state) benchmark::DoNotOptimize(store->older_than({kNet, kLongPeer}, 400, 200));
}
BENCHMARK(BM_OlderPage200_NearTheStart)->Unit(benchmark::kMicrosecond);

// One more line, duplicate check included, at the end of a thread of 10 and
// of 100,000 lines (a copy of the database, so the pages above stay as they are).
void BM_AppendOne(benchmark::State& state) {
  const std::string path = scratch().fresh("append.sqlite3");
  std::filesystem::copy_file(scratch().big(), path);
  auto store = open_history(path).store;
  const char* peer = state.range(0) == kLongLines ? kLongPeer : kShortPeer;
  int64_t i = kLongLines;
  for (auto _ : state) {
    if (!store->append(line_of(peer, ++i), DuplicatePolicy::Skip)) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendOne)->Arg(10)->Arg(kLongLines)->Unit(benchmark::kMicrosecond);

void BM_Store10000Incoming(benchmark::State& state) {
  constexpr int kMessages = 10000;
  double longest_us = 0;
  double total_us = 0;
  std::vector<double> calls;
  calls.reserve(static_cast<size_t>(kMessages) * 3);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = scratch().fresh("store.sqlite3");
    state.ResumeTiming();
    const auto start = Clock::now();
    {
      auto worker = HistoryWorker::start(path, [](std::function<void()> f) { f(); }, {});
      for (int i = 0; i < kMessages; ++i) {
        NewLine line = line_of(kLongPeer, i);
        const auto before = Clock::now();
        worker->append(std::move(line), DuplicatePolicy::Skip);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
        longest_us = std::max(longest_us, us);
        calls.push_back(us);
      }
    }  // the worker's end waits for the last line on disk
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  state.counters["per_message_us"] = total_us / (static_cast<double>(state.iterations()) * kMessages);
  state.counters["longest_enqueue_us"] = longest_us;
  // The longest call is at the mercy of the scheduler on a busy machine;
  // the 99.9th percentile shows what enqueuing itself costs.
  std::sort(calls.begin(), calls.end());
  if (!calls.empty()) state.counters["p999_enqueue_us"] = calls[calls.size() * 999 / 1000];
}
BENCHMARK(BM_Store10000Incoming)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
