#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "main/isolated_run.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Outcome = IsolatedResult::Outcome;

// Recursion the optimiser cannot turn into a loop.
int recurse_forever(volatile int* depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(*depth);
  if (*depth < 0) return 0;  // never: keeps the compiler from seeing the endless recursion
  *depth = *depth + 1;
  return recurse_forever(depth) + frame[0];
}

TEST(RunIsolated, ReturnsTheChildsTextWhateverItsSize) {
  for (const size_t size : {size_t{0}, size_t{5}, size_t{3} << 20}) {
    const std::string text(size, 'n');
    const IsolatedResult run = run_isolated([&] { return text; }, 20s, size_t{8} << 20);
    EXPECT_EQ(run.outcome, Outcome::done) << size;
    EXPECT_EQ(run.output, text) << size;
  }
}

TEST(RunIsolated, WorksWhileChildSignalsAreIgnored) {
  // A parent can hand this disposition down; the child's status must still count.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const IsolatedResult run = run_isolated([] { return std::string("ok"); }, 20s, 100);
  struct sigaction after {};
  ::sigaction(SIGCHLD, &saved, &after);
  EXPECT_EQ(run.outcome, Outcome::done);
  EXPECT_EQ(run.output, "ok");
  EXPECT_EQ(after.sa_handler, SIG_IGN);  // the caller's disposition is back
}

TEST(RunIsolated, ACrashingThrowingOrHangingChildIsAFailureOfItsOwn) {
  const pid_t parent = ::getpid();
  const struct {
    const char* what;
    std::function<std::string()> work;
  } cases[] = {
      {"abort", []() -> std::string { std::abort(); }},
      {"stack overflow",
       []() -> std::string {
         volatile int depth = 0;
         return std::to_string(recurse_forever(&depth));
       }},
      {"exception", []() -> std::string { throw std::runtime_error("bad"); }},
      {"hangs",
       []() -> std::string {
         for (;;) std::this_thread::sleep_for(1s);
       }},
      {"exits early with success", []() -> std::string { ::_exit(0); }},
      {"output over the bound", [] { return std::string(2000, 'x'); }},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const IsolatedResult run = run_isolated(c.work, 1500ms, 1000);
    EXPECT_EQ(run.outcome, Outcome::failed) << c.what;
    EXPECT_EQ(run.output, "") << c.what;
    EXPECT_EQ(::getpid(), parent);
    // Generous: only shows that a hanging child does not hold us for long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.what;
  }
}

}  // namespace
}  // namespace korvane
