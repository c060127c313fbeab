// Message latency through the stand-in's hub: a SendChat to an echo peer
// until its echo arrives as a Chat event, over 100 messages, plain to a
// keyless peer and sealed to a keyed one (sealing, and opening and checking
// the answer, included), taken in turns. Prints the median and the 95th
// percentile of each.
//   build-x/bench/chat_hub_latency [count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "secure_chat/crypto/received.h"
#include "secure_chat/webhub/hub_worker.h"
#include "standin_process.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::secure_chat::webhub::HubCommand;
using korvane::secure_chat::webhub::HubEvent;
using Clock = std::chrono::steady_clock;
namespace kc = korvane::secure_chat::crypto;

constexpr const char* kSelf = "8f3e2a91c4";
constexpr const char* kNet = "c7d3a1f0e8b24a61";
constexpr const char* kPlainPeer = "e60c4a7d21";  // 127.0.0.2
constexpr const char* kKeyedPeer = "7a7a7a7a7a";  // 127.0.0.4

kc::Identity seeded(char c) { return *kc::Identity::from_seed(std::string(kc::kSeedBytes, c)); }

std::string scenario(const kc::Identity& self) {
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += "45";  // 'E'
  return std::string(R"({"node":{"address":")") + kSelf + R"(","chatKey":")" + kc::encode_key(self.public_key()) +
         R"("},"peers":[{"address":")" + kPlainPeer + R"(","ip":"127.0.0.2","name":"Echo"},{"address":")" + kKeyedPeer +
         R"(","ip":"127.0.0.4","name":"Keyed","keySeed":")" + seed + R"("}],"networks":[{"id":")" + kNet +
         R"(","name":"n","joined":true,"members":[")" + kPlainPeer + R"(",")" + kKeyedPeer + R"("]}]})";
}

// Waits for the Chat event whose text, as the window would take it, is `text`.
bool await_echo(korvane::secure_chat::webhub::Receiver<HubEvent>& events, const std::string& text,
                const kc::Identity& self, const std::optional<kc::PublicKey>& peer_key, kc::ReplayGuard& guard) {
  // One deadline covers the whole wait, and unrelated events do not extend it. The 100 ms receives
  // let the loop notice the deadline even when nothing arrives.
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    auto e = events.receive_for(100ms);
    if (!e) continue;
    auto* chat = std::get_if<HubEvent::Chat>(&e->value);
    if (chat == nullptr) continue;
    const auto line = kc::classify_received(self, kSelf, peer_key,
                                            {chat->message.sender_id, chat->message.network_id, chat->message.body, 0},
                                            guard);
    // The right text with the wrong trust does not count: an echo that should be sealed but comes
    // back plain is passed over, and the wait runs on to its deadline.
    const auto wanted = peer_key ? kc::LineTrust::Verified : kc::LineTrust::NotEncrypted;
    if (line.trust == wanted && line.text == text) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so both sample lists hold at least one
  // value when the percentiles index them.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const kc::Identity self = seeded('N');
  const kc::PublicKey keyed_peer = seeded('E').public_key();
  korvane::test::StandinOptions options;
  options.scenario_json = scenario(self);
  korvane::test::StandinProcess standin(options);
  auto hub = korvane::secure_chat::webhub::spawn_webhub(standin.token(), "127.0.0.1", standin.webhub_port());
  if (!hub) return 1;
  // Events before Connected are skipped, each starting a new 10 s wait; a wait that ends with no
  // event gives up.
  for (auto e = hub->events.receive_for(10s); !e || !std::holds_alternative<HubEvent::Connected>(e->value);
       e = hub->events.receive_for(10s)) {
    if (!e) return std::fprintf(stderr, "no hub session\n"), 1;
  }
  hub->commands.send(HubCommand{HubCommand::Register{kSelf, kNet}});
  std::this_thread::sleep_for(300ms);  // the registration travels apart from the direct sends

  std::vector<double> plain_ms, sealed_ms;
  kc::ReplayGuard guard;
  // Even rounds are plain and odd ones sealed, so slow drift in the machine's load falls on both
  // alike. The round number makes each text unique, so a late echo cannot match a later round.
  for (int i = 0; i < 2 * count; ++i) {
    const bool sealed = i % 2 == 1;
    const std::string text = "message " + std::to_string(i);
    const std::optional<kc::PublicKey> key = sealed ? std::optional(keyed_peer) : std::nullopt;
    const char* peer = sealed ? kKeyedPeer : kPlainPeer;
    const auto start = Clock::now();
    auto body = kc::outgoing_body(self, key, {text, kSelf, peer, kNet}, i);
    if (!body) return std::fprintf(stderr, "%s\n", body.error().c_str()), 1;
    hub->commands.send(HubCommand{HubCommand::SendChat{sealed ? "127.0.0.4" : "127.0.0.2",
                                                       {standin.webhub_port()},
                                                       kNet,
                                                       kSelf,
                                                       peer,
                                                       "Bench",
                                                       body.value(),
                                                       static_cast<uint64_t>(i)}});
    // The next message is sent only after this echo, so one is in flight at a time and no sample
    // includes queueing behind another.
    if (!await_echo(hub->events, "echo: " + text, self, key, guard))
      return std::fprintf(stderr, "no echo for %d\n", i), 1;
    (sealed ? sealed_ms : plain_ms).push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  hub->commands.send(HubCommand{HubCommand::Shutdown{}});
  for (auto* ms : {&plain_ms, &sealed_ms}) {
    // Both the percentile lookup and back() as the maximum rely on this order.
    std::sort(ms->begin(), ms->end());
    const auto at = [&](double q) {
      // Nearest rank, rounded: with 100 samples the median is index 50 (49.5 + 0.5) and p95 is
      // index 94 (94.55 cut down).
      return (*ms)[std::min(ms->size() - 1, static_cast<size_t>(q * (ms->size() - 1) + 0.5))];
    };
    std::printf("hub round trip to the echo peer, %s, over %d messages: median %.2f ms, p95 %.2f ms, max %.2f ms\n",
                ms == &plain_ms ? "plain" : "sealed", count, at(0.5), at(0.95), ms->back());
  }
  return 0;
}
