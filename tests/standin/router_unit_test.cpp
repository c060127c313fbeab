// The stand-in's request handling without sockets: a handler that fails
// answers 500 instead of ending the service.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "router.hpp"

namespace standin {
namespace {

TEST(RouterUnit, AFailingHandlerAnswers500) {
  auto parsed = parse_scenario_text(demo_scenario_text());
  bool broken = false;  // the clock fails once the world is built
  World world(
      std::get<Scenario>(parsed), Ports{1, 2},
      [&broken]() -> std::int64_t {
        if (broken) throw std::runtime_error("clock");
        return 1000;
      },
      [] { return std::string("nonce"); });
  broken = true;
  RelayQueue queue;
  Router router(world, queue, "token", nullptr);
  HttpRequest req{"GET", "/status", std::string("token"), "", "127.0.0.1"};
  Outcome out = answer_safely([&] { return router.handle(req, Listener{}); });
  ASSERT_TRUE(std::holds_alternative<Reply>(out));
  EXPECT_EQ(std::get<Reply>(out).status, 500u);
  EXPECT_EQ(std::get<Reply>(out).body, R"({"error":"internal error"})");
}

TEST(RouterUnit, PollAnswersStayWithinTheirByteBudget) {
  RelayQueue queue(100, 10000);
  ChatMessage m;
  m.target_id = "8f3e2a91c4";
  m.body = std::string(3000, 'b');
  int pushed = 0;
  while (queue.push(m)) ++pushed;
  EXPECT_EQ(pushed, 3);  // 3 x (3000 + overhead) fits in 10000, a fourth does not
  EXPECT_EQ(queue.take(4000).size(), 1u);
  EXPECT_EQ(queue.take(1).size(), 1u);  // at least one, however small the budget
  EXPECT_TRUE(queue.push(m));
  EXPECT_EQ(queue.take(1u << 20).size(), 2u);
  EXPECT_EQ(queue.bytes(), 0u);
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANE_STANDIN_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Times added to the clock once overflowed 64 bits (found by fuzzing): such a
// scenario is refused, and the longest accepted ones still give exact times.
TEST(ScenarioUnit, TimesThatWouldOverflowTheClockAreRefused) {
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"scenario-sso-expiry-overflow.json", "ssoExpirySeconds: must be an integer from 1 to 3153600000"},
      {"scenario-config-delay-overflow.json", "configDelayMs: must be an integer from 0 to 3153600000000"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_scenario_text(fixture(c.file));
    ASSERT_TRUE(std::holds_alternative<ScenarioError>(parsed)) << c.file;
    EXPECT_NE(std::get<ScenarioError>(parsed).message.find(c.message), std::string::npos)
        << std::get<ScenarioError>(parsed).message;
  }

  auto parsed = parse_scenario_text(R"({"configDelayMs":0,"networks":[{"id":"3f5a9c2e71d04b68","name":"x",
      "sso":true,"ssoExpirySeconds":3153600000}]})");
  ASSERT_TRUE(std::holds_alternative<Scenario>(parsed));
  World world(
      std::get<Scenario>(parsed), Ports{1, 2}, [] { return std::int64_t{1'700'000'000'000}; },
      [] { return std::string("nonce"); });
  world.join("3f5a9c2e71d04b68", {});
  ASSERT_TRUE(world.complete_sso("3f5a9c2e71d04b68", "nonce"));
  const auto network = world.network_json("3f5a9c2e71d04b68");
  ASSERT_TRUE(network);
  EXPECT_EQ((*network)["authenticationExpiryTime"], 1'700'000'000'000 + 3'153'600'000'000);
  EXPECT_EQ((*network)["status"], "OK");
}

}  // namespace
}  // namespace standin
