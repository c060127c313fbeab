// The stand-in's scenario file, and the world built from an accepted one
// answering the reads a client makes first.
#include <cstdint>
#include <string>

#include "router.hpp"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace standin;
  auto parsed = parse_scenario_text(std::string(korvane::fuzz::as_text(data, size)));
  if (const auto* error = std::get_if<ScenarioError>(&parsed)) {
    KORVANE_FUZZ_CHECK(!error->message.empty());
    return 0;
  }
  const Scenario scenario = std::get<Scenario>(parsed);
  // The clock and the nonce source return constants, so an input replays the same way, and the
  // "nonce" handed to complete_sso below equals what this source yields.
  World world(
      scenario, Ports{9993, 9994}, [] { return std::int64_t{1'700'000'000'000}; }, [] { return std::string("nonce"); });
  RelayQueue queue;
  Router router(world, queue, "token", nullptr);
  // Replies are dropped: these reads pass as long as nothing crashes. The relay posts at the end
  // call handle without answer_safely, so an exception there escapes and ends the run.
  const auto get = [&](const std::string& target) {
    (void)answer_safely([&] { return router.handle(HttpRequest{"GET", target, "token", "", "127.0.0.1"}, {}); });
  };
  for (const auto& network : scenario.networks) {
    world.join(network.id, JoinSettings{});
    (void)world.complete_sso(network.id, "nonce");
    for (const auto& pattern : member_list_patterns()) (void)world.members(network.id, pattern);
  }
  get("/status");
  get("/network");
  get("/peer");
  // Each network is left only after its own reads, so later rounds query a world that has already
  // lost the earlier networks.
  for (const auto& network : scenario.networks) {
    get("/network/" + network.id);
    get("/controller/network/" + network.id + "/member");
    (void)world.leave(network.id);
  }
  // Each post arrives on the listener of the very peer it targets, and carries no token.
  for (const auto& peer : scenario.peers) {
    (void)router.handle(HttpRequest{"POST", "/controller/comms/chat/relay", std::nullopt,
                                    R"({"targetId":")" + peer.address + R"(","body":"hi"})", "127.0.0.1"},
                        Listener{Listener::Kind::peer_relay, peer.address});
  }
  return 0;
}
