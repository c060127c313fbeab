// The stand-in's request handling without sockets: a handler that fails
// answers 500 instead of ending the service.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace standin
