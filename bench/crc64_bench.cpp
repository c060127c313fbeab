// CRC-64 throughput over buffers of several sizes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "serviceclient/service_client.h"

namespace {

// Fills the buffer from a generator with a fixed seed, so every run hashes the same bytes, and
// does it before the timed loop, so only the checksum is measured.
void BM_Crc64(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), '\0');
  std::mt19937 rng(1);
  for (char& c : data) c = static_cast<char>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvane::crc64(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc64)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
