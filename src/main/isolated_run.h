#pragma once
// Running risky work (parsing outside files with a library that may crash or
// recurse without bound) in a child process, so its failure cannot end ours.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace korvane {

struct IsolatedResult {
  enum class Outcome { done, failed, not_started };
  Outcome outcome = Outcome::not_started;
  std::string output;  // what the work returned, when done
};

// Forks, runs `work` in the child and returns its text. `failed` when the child
// crashed, threw, returned more than `max_output` bytes or ran past `limit` (it
// is then killed); `not_started` when no child could be made. The child writes
// no core file and its standard error goes nowhere. Call only while the
// process has a single thread.
IsolatedResult run_isolated(const std::function<std::string()>& work, std::chrono::milliseconds limit,
                            size_t max_output);

}  // namespace korvane
