#include "main/isolated_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/unique_fd.h"

namespace korvane {

namespace {

constexpr size_t HEADER_SIZE = 8;

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void child_main(const std::function<std::string()>& work, int out) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  bool ok = false;
  try {
    const std::string text = work();
    // The length goes first, so a child that ends early without finishing
    // (exit() called inside the work) never passes for a complete result.
    std::string header;
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((text.size() >> shift) & 0xFF);
    ok = write_all(out, header) && write_all(out, text);
  } catch (...) {
  }
  // No exit handlers: they belong to the parent's state.
  ::_exit(ok ? 0 : 1);
}

// Reads the child's output until it closes the pipe, the deadline passes or
// the output grows too big. True when the pipe was closed in time.
bool collect(int fd, std::chrono::steady_clock::time_point deadline, size_t max_output, std::string& out) {
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return n == 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_output) return false;
  }
}

// With SIGCHLD ignored (a disposition a parent can hand down through exec)
// the child would be reaped unseen and its status lost.
class DefaultChildSignal {
 public:
  DefaultChildSignal() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, &saved_);
  }
  ~DefaultChildSignal() { ::sigaction(SIGCHLD, &saved_, nullptr); }
  DefaultChildSignal(const DefaultChildSignal&) = delete;
  DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

IsolatedResult run_isolated(const std::function<std::string()>& work, std::chrono::milliseconds limit,
                            size_t max_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const DefaultChildSignal child_signal;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) child_main(work, write_end.get());
  write_end.reset();

  IsolatedResult result;
  std::string received;
  const bool closed = collect(read_end.get(), deadline, max_output + HEADER_SIZE, received);
  if (!closed) ::kill(pid, SIGKILL);
  const int status = reap(pid);
  result.outcome = IsolatedResult::Outcome::failed;
  if (closed && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && received.size() >= HEADER_SIZE) {
    uint64_t length = 0;
    for (size_t i = 0; i < HEADER_SIZE; ++i) length = (length << 8) | static_cast<unsigned char>(received[i]);
    if (length == received.size() - HEADER_SIZE) {
      result.outcome = IsolatedResult::Outcome::done;
      result.output = received.substr(HEADER_SIZE);
    }
  }
  return result;
}

}  // namespace korvane
