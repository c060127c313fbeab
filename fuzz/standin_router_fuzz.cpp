// The stand-in's request router over the demo world, several requests per
// input so that joins, single sign-on and relays meet later reads. Each
// request (separated by NUL): one flag byte (method, listener, auth), the
// target up to the first line feed, then the body.
#include <cstdint>
#include <string>

#include "router.hpp"
#include "support/fuzz_support.h"

namespace {

using namespace standin;

const Scenario& demo() {
  static const Scenario scenario = std::get<Scenario>(parse_scenario_text(demo_scenario_text()));
  return scenario;
}

// A request line never carries white space or control characters.
std::string clean_target(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World world(
      demo(), Ports{9993, 9994}, [] { return std::int64_t{1'700'000'000'000}; }, [] { return std::string("nonce"); });
  RelayQueue queue(100, 1 << 16);
  size_t messages = 0;
  Router router(world, queue, "token", [&](const std::string&, const ChatMessage&, const std::string&) { ++messages; });
  static const char* const kMethods[] = {"GET", "POST", "DELETE", "PUT"};

  for (const auto request : korvane::fuzz::split(korvane::fuzz::as_text(data, size), '\0', 16)) {
    if (request.empty()) continue;
    const unsigned flags = static_cast<unsigned char>(request[0]);
    const auto lines = korvane::fuzz::split(request.substr(1), '\n', 2);
    HttpRequest req;
    req.method = kMethods[flags & 3];
    req.target = clean_target(lines[0]);
    if (req.target.empty() || req.target[0] != '/') req.target.insert(0, "/");
    if (flags & 4) req.auth = (flags & 8) ? "token" : "wrong";
    req.body = lines.size() > 1 ? std::string(lines[1]) : std::string();
    req.remote_ip = (flags & 16) ? "10.147.17.5" : "127.0.0.1";
    Listener where;
    if (flags & 32) where.kind = Listener::Kind::own_relay;
    if (flags & 64 && !demo().peers.empty()) {
      where.kind = Listener::Kind::peer_relay;
      where.peer = demo().peers[(flags >> 7) % demo().peers.size()].address;
    }
    const Outcome out = answer_safely([&] { return router.handle(req, where); });
    if (const auto* probe = std::get_if<PingProbe>(&out)) {
      const Outcome answer = answer_safely([&]() -> Outcome { return router.ping_reply(probe->host, flags & 128); });
      KORVANE_FUZZ_CHECK(std::holds_alternative<Reply>(answer));
    } else {
      const Reply& reply = std::get<Reply>(out);
      KORVANE_FUZZ_CHECK(reply.status >= 100 && reply.status < 600);
    }
  }
  return 0;
}
