// Runs a korvane-standin for one test: a fresh service directory, free ports,
// and a stop (SIGTERM, then SIGKILL) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::test {

struct StandinOptions {
  std::string scenario_json;  // written to a file and passed with --scenario
  std::string scenario_file;  // passed as is (scenario_json wins)
  std::uint16_t port = 0;     // 0: a free port
  std::uint16_t webhub_port = 0;
  std::string home;  // empty: a fresh directory, removed afterwards
  // Put before the executable, e.g. {"ip", "netns", "exec", "ns1"}.
  std::vector<std::string> command_prefix;
  // Off when the stand-in runs where this process cannot connect (another
  // network namespace); readiness then rests on its files and start line.
  bool check_connect = true;
  std::chrono::milliseconds timeout{10000};
  std::string executable;  // empty: the korvane-standin of this build
  // Added after the usual options, e.g. {"--request-log", path}.
  std::vector<std::string> extra_args;
};

class StandinProcess {
 public:
  // Throws std::runtime_error, with the stand-in's output, when it does not
  // come up within the timeout.
  explicit StandinProcess(StandinOptions options = {});
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& home() const { return home_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t webhub_port() const { return webhub_port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::string output() const;    // what it printed so far

  // SIGTERM, then SIGKILL after a grace period. Returns the exit status
  // (-1 when it had to be killed or was already reaped).
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  bool running();
  // Waits for it to end by itself; its exit status, or -1 (killed by a
  // signal, or still running after the limit).
  int wait(std::chrono::milliseconds limit);

 private:
  void start(const StandinOptions& o);
  [[noreturn]] void fail(const std::string& why);

  std::string root_;  // temp directory holding the log, scenario and home
  std::string home_;
  std::string log_;
  bool own_home_ = false;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t webhub_port_ = 0;
  std::string token_;
};

// The built stand-in's path.
std::string standin_executable();

}  // namespace korvane::test
