#pragma once
// Starting other programs (and this one again) and waiting for them.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvane {

// A started child process. Move-only; dropping the handle neither waits nor kills.
class ChildProcess {
 public:
  // Starts `path` with `args` (argv[1..]); standard streams inherited.
  static std::optional<ChildProcess> spawn(const std::string& path, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  // Polls without waiting: true once the child has exited (it is then reaped).
  // A failed poll counts as still running.
  bool try_wait();
  // Kills and reaps the child; harmless when it has already exited.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Runs `path` with `args`, its standard output on a pipe, and waits for it to
// exit. Returns everything it wrote, or nothing when it could not be started.
std::optional<std::string> run_and_capture(const std::string& path, const std::vector<std::string>& args);

// Runs `path` (looked up in PATH when it holds no "/") with `args` and waits for
// it. Its exit status (128 + the signal number when a signal ended it), or
// nothing when it could not be started.
std::optional<int> run_and_wait(const std::string& path, const std::vector<std::string>& args);

// The running executable, or nothing when it cannot be determined.
std::optional<std::string> own_executable_path();

}  // namespace korvane
