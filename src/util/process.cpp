/*
 * Starts programs through posix_spawnp and collects their end through waitpid. The two run
 * functions start and reap within one call, while ChildProcess leaves the caller to poll with
 * try_wait or finish with kill. Its pid_ goes back to -1 once the child is reaped or the handle is
 * moved from, because the system may give a reaped pid to an unrelated process.
 */
#include "util/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane {
namespace {

// The pointers borrow from `path` and `args`, so both must outlive the result. `path` itself
// becomes argv[0], and the closing null ends the list.
std::vector<char*> make_argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// posix_spawnp with optional file actions; -1 when the start failed. A path
// with a "/" is used as it is.
pid_t start(const std::string& path, const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
  auto argv = make_argv(path, args);
  pid_t pid = -1;
  if (posix_spawnp(&pid, path.c_str(), actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Gives the raw wait status, not the exit code. A wait interrupted by a signal is repeated;
// another failure gives -1.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::string& path, const std::vector<std::string>& args) {
  const pid_t pid = start(path, args, nullptr);
  if (pid < 0) return std::nullopt;
  return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::try_wait() {
  if (pid_ <= 0) return true;
  const pid_t r = waitpid(pid_, nullptr, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

// A child that has exited but is not yet reaped still holds its pid, so the signal cannot reach a
// different process.
void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

std::optional<std::string> run_and_capture(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on its standard
  // output does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const pid_t pid = start(path, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, the read loop below would never see end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  // Reaping comes after reading: a child blocked on a full pipe would never exit if it were waited
  // for first.
  reap(pid);
  return output;
}

std::optional<int> run_and_wait(const std::string& path, const std::vector<std::string>& args) {
  const pid_t pid = start(path, args, nullptr);
  if (pid < 0) return std::nullopt;
  const int status = reap(pid);
  if (status < 0) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

std::optional<std::string> own_executable_path() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace korvane
