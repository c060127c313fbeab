// Parse plus change hash of a large "/network" answer: 500 networks with 16
// addresses and 64 routes each, the work of one poll of that endpoint.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "serviceclient/service_client.h"

namespace {

using korvane::Json;

// Builds one JSON answer in memory and times work on it. One benchmark parses the text and hashes
// the result in each iteration; the other parses once before its loop and hashes that value
// repeatedly. Both use the same sizes, so the gap between their times is roughly the cost of
// parsing. The generated values depend only on loop indexes, so every run measures the same text.
std::string hex16(unsigned n) {
  char buf[17];
  // The product wraps modulo 2^32, so the upper eight of the 16 digits are zero: n = 1 gives
  // 000000009e3779b1. The device name therefore cuts from position 8, where the digits start to
  // differ.
  std::snprintf(buf, sizeof buf, "%016x", n * 2654435761u);
  return buf;
}

std::string network_answer(unsigned networks, unsigned addresses, unsigned routes) {
  Json list = Json::array();
  for (unsigned n = 0; n < networks; ++n) {
    Json net = {
        {"id", hex16(n + 1)},
        {"name", "network-" + std::to_string(n)},
        {"status", "OK"},
        {"type", "PRIVATE"},
        {"mac", "d2:9e:4a:71:0b:3c"},
        {"mtu", 2800},
        {"portDeviceName", "kvn" + hex16(n).substr(8)},
        {"allowDNS", false},
        {"allowDefault", false},
        {"allowGlobal", false},
        {"allowManaged", true},
        {"ssoEnabled", false},
        {"authenticationURL", ""},
        {"authenticationExpiryTime", 0},
        {"netconfRevision", 100 + n},
        {"dns", {{"domain", ""}, {"servers", Json::array()}}},
    };
    Json addrs = Json::array();
    for (unsigned a = 0; a < addresses; ++a) {
      addrs.push_back("10." + std::to_string(n % 256) + "." + std::to_string(a) + ".12/24");
    }
    Json route_list = Json::array();
    for (unsigned r = 0; r < routes; ++r) {
      route_list.push_back({{"target", "172." + std::to_string(16 + r % 16) + "." + std::to_string(r) + ".0/24"},
                            {"via", r % 2 ? Json("10.0.0.1") : Json(nullptr)},
                            {"flags", 0},
                            {"metric", r}});
    }
    net["assignedAddresses"] = std::move(addrs);
    net["routes"] = std::move(route_list);
    list.push_back(std::move(net));
  }
  return list.dump();
}

void BM_ParseAndHashNetworkAnswer(benchmark::State& state) {
  const std::string body = network_answer(500, 16, 64);
  for (auto _ : state) {
    // With exceptions off, malformed text would give a discarded value instead of a throw.
    const Json value = Json::parse(body, nullptr, false);
    benchmark::DoNotOptimize(korvane::hash_result(value, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseAndHashNetworkAnswer)->Unit(benchmark::kMillisecond);

// The hash alone, to show how the time splits between parsing and hashing.
void BM_HashParsedNetworkAnswer(benchmark::State& state) {
  const std::string body = network_answer(500, 16, 64);
  const Json value = Json::parse(body);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::hash_result(value, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_HashParsedNetworkAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
