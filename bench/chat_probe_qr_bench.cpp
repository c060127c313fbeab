// Contact probes and contact QR codes.
//  - Probe time for 20 contacts on hosts that never answer (a veth pair whose
//    far end sits in a network namespace made here, without an address):
//    one contact after another against the concurrent refresh. Needs root;
//    the probe cases are skipped otherwise.
//  - Generating (encode, draw, PNG, write) and decoding (read, zxing) a card
//    with every field at its longest usual size.
// Run: build-*/bench/chat_probe_qr_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/qr/contact_qr.h"
#include "serviceclient/service_client.h"
#include "util/app_paths.h"

namespace {

using namespace korvane;
using namespace korvane::secure_chat;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class DroppingSubnet {
 public:
  DroppingSubnet() {
    const std::string id = std::to_string(::getpid() % 200);
    ns_ = "kvbench" + id;
    near_ = "kvb" + id + "a";
    prefix_ = "10.214." + id + ".";
    ok_ = run("ip netns add " + ns_) && run("ip link add " + near_ + " type veth peer name kvb" + id + "b") &&
          run("ip link set kvb" + id + "b netns " + ns_) && run("ip addr add " + prefix_ + "1/24 dev " + near_) &&
          run("ip link set " + near_ + " up") && run("ip netns exec " + ns_ + " ip link set kvb" + id + "b up");
  }
  ~DroppingSubnet() {
    run("ip link del " + near_);
    run("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  std::string host(int n) const { return prefix_ + std::to_string(n); }

 private:
  std::string ns_, near_, prefix_;
  bool ok_ = false;
};

std::vector<contacts::SecureContact> unreachable_contacts(const DroppingSubnet& subnet) {
  std::vector<contacts::SecureContact> list;
  for (int i = 0; i < 20; ++i) {
    list.push_back(
        {"aaaaaaaa" + std::to_string(10 + i), "contact " + std::to_string(i), subnet.host(10 + i), 9994, "", 1});
  }
  return list;
}

// The service is not running: its ping fails at once, as it does for a host it
// does not know; the system ping and the TCP connect take their full waits.
void BM_ProbeUnreachable20Sequential(benchmark::State& state) {
  DroppingSubnet subnet;
  if (!subnet.ok()) return state.SkipWithError("no network namespace (needs root and iproute2)");
  ServiceClient client({});
  const auto list = unreachable_contacts(subnet);
  for (auto _ : state) {
    size_t online = 0;
    for (const auto& c : list) online += contacts::verify_contact_reachable(client, c.ip, c.port) ? 1 : 0;
    benchmark::DoNotOptimize(online);
  }
}
BENCHMARK(BM_ProbeUnreachable20Sequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeUnreachable20Concurrent(benchmark::State& state) {
  DroppingSubnet subnet;
  if (!subnet.ok()) return state.SkipWithError("no network namespace (needs root and iproute2)");
  ServiceClient client({});
  const auto list = unreachable_contacts(subnet);
  for (auto _ : state) benchmark::DoNotOptimize(contacts::refresh_contact_status(client, list));
}
BENCHMARK(BM_ProbeUnreachable20Concurrent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BenchHome {
  BenchHome() {
    char name[] = "/tmp/korvane-qr-bench-XXXXXX";
    dir = ::mkdtemp(name);
    APPLICATION_HOME = dir;
  }
  ~BenchHome() { std::filesystem::remove_all(dir); }
  std::string dir;
};

const std::string kLongName(48, 'N');

void BM_QrGenerateFullCard(benchmark::State& state) {
  BenchHome home;
  for (auto _ : state) {
    auto path = qr::generate_contact_qr("a1b2c3d4e5", kLongName, "255.255.255.255", 65535, "3F5A9C2E71D04B68");
    if (!path) return state.SkipWithError(path.error().c_str());
  }
}
BENCHMARK(BM_QrGenerateFullCard)->Unit(benchmark::kMillisecond);

void BM_QrDecodeFullCard(benchmark::State& state) {
  BenchHome home;
  auto path = qr::generate_contact_qr("a1b2c3d4e5", kLongName, "255.255.255.255", 65535, "3F5A9C2E71D04B68");
  if (!path) return state.SkipWithError(path.error().c_str());
  for (auto _ : state) {
    auto card = qr::decode_contact_qr_image(path.value());
    if (!card) return state.SkipWithError(card.error().c_str());
  }
}
BENCHMARK(BM_QrDecodeFullCard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
