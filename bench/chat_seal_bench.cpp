// Cost of sealing and opening one chat message, and of the received-line
// check the window runs for each incoming message, at short and long texts.
#include <benchmark/benchmark.h>

#include "secure_chat/crypto/received.h"

namespace {

namespace kc = korvane::secure_chat::crypto;

const kc::Identity& alice() {
  static const kc::Identity id = *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'A'));
  return id;
}
const kc::Identity& bob() {
  static const kc::Identity id = *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'B'));
  return id;
}

kc::MessageFields fields(size_t text_bytes) {
  return {std::string(text_bytes, 'x'), "a1b2c3d4e5", "b0b0b0b0b0", "3f5a9c2e71d04b68"};
}

void BM_Seal(benchmark::State& state) {
  const auto f = fields(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kc::seal_message(alice(), bob().public_key(), f, 1));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Open(benchmark::State& state) {
  const std::string body = kc::seal_message(alice(), bob().public_key(), fields(state.range(0)), 1).value().body;
  const kc::OuterFields outer{"a1b2c3d4e5", "3f5a9c2e71d04b68", "b0b0b0b0b0"};
  for (auto _ : state) benchmark::DoNotOptimize(kc::open_message(bob(), alice().public_key(), body, outer));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// What the window does per received sealed line: open it, check the IDs and
// look the message ID up in the replay guard.
void BM_ClassifyFresh(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 1024; ++i) {
    bodies.push_back(kc::seal_message(alice(), bob().public_key(), fields(state.range(0)), i).value().body);
  }
  kc::ReplayGuard guard;
  const std::optional<kc::PublicKey> key = alice().public_key();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& body = bodies[i++ % bodies.size()];
    benchmark::DoNotOptimize(
        kc::classify_received(bob(), "b0b0b0b0b0", key, {"a1b2c3d4e5", "3f5a9c2e71d04b68", body, 0}, guard));
  }
}

void BM_Plain(benchmark::State& state) {
  const auto f = fields(static_cast<size_t>(state.range(0)));
  kc::ReplayGuard guard;
  for (auto _ : state) {
    auto body = kc::outgoing_body(alice(), std::nullopt, f, 1);
    benchmark::DoNotOptimize(kc::classify_received(bob(), "b0b0b0b0b0", std::nullopt,
                                                   {"a1b2c3d4e5", "3f5a9c2e71d04b68", body.value(), 0}, guard));
  }
}

BENCHMARK(BM_Seal)->Arg(100)->Arg(4096);
BENCHMARK(BM_Open)->Arg(100)->Arg(4096);
BENCHMARK(BM_ClassifyFresh)->Arg(100);
BENCHMARK(BM_Plain)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
