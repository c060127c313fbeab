// Message latency through the stand-in's hub: a SendChat to the echo peer
// until its echo arrives as a Chat event, over 100 messages. Prints the
// median and the 95th percentile.
//   build-x/bench/chat_hub_latency [count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "secure_chat/webhub/hub_worker.h"
#include "standin_process.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::secure_chat::webhub::HubCommand;
using korvane::secure_chat::webhub::HubEvent;
using Clock = std::chrono::steady_clock;

// The next Chat event with this body, or nothing within the limit.
bool await_echo(korvane::secure_chat::webhub::Receiver<HubEvent>& events, const std::string& body) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    auto e = events.receive_for(100ms);
    if (!e) continue;
    if (auto* chat = std::get_if<HubEvent::Chat>(&e->value); chat && chat->message.body == body) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  korvane::test::StandinProcess standin;
  auto hub = korvane::secure_chat::webhub::spawn_webhub(standin.token(), "127.0.0.1", standin.webhub_port());
  if (!hub) return 1;
  for (auto e = hub->events.receive_for(10s); !e || !std::holds_alternative<HubEvent::Connected>(e->value);
       e = hub->events.receive_for(10s)) {
    if (!e) return std::fprintf(stderr, "no hub session\n"), 1;
  }
  hub->commands.send(HubCommand{HubCommand::Register{"8f3e2a91c4", "c7d3a1f0e8b24a61"}});
  std::this_thread::sleep_for(300ms);  // the registration travels apart from the direct sends

  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string body = "message " + std::to_string(i);
    const auto start = Clock::now();
    hub->commands.send(HubCommand{HubCommand::SendChat{"127.0.0.2", {standin.webhub_port()}, "c7d3a1f0e8b24a61",
                                                       "8f3e2a91c4", "e60c4a7d21", "Bench", body,
                                                       static_cast<uint64_t>(i)}});
    if (!await_echo(hub->events, "echo: " + body)) return std::fprintf(stderr, "no echo for %d\n", i), 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  hub->commands.send(HubCommand{HubCommand::Shutdown{}});
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("hub round trip to the echo peer over %d messages: median %.2f ms, p95 %.2f ms, max %.2f ms\n", count,
              at(0.5), at(0.95), ms.back());
  return 0;
}
