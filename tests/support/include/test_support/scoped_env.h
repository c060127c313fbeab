/*
 * Saves the variable's previous state on construction and reapplies it on destruction, so nested
 * instances for one name unwind in reverse order.
 */
#pragma once
// An environment variable set (or unset, with nullopt) until destroyed.
#include <cstdlib>
#include <optional>
#include <string>

namespace korvane::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before apply(), since setenv can invalidate getenv's pointer; old_ stays nullopt for
    // an unset variable, which is then unset again rather than left as "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvane::test
