#pragma once
// A small file system that fills up: `check` runs in a child process with a
// directory covered by a tmpfs of a few KiB in a mount namespace of its own,
// so nothing outside ever sees the mount. Needs root (CI runs as root).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace korvane::test {

constexpr int kNoPrivateTmpfs = 77;

// The child's verdict: empty text when the check passed, else what went wrong.
struct Verdict {
  int code = 0;  // 0 passed, 1 failed, kNoPrivateTmpfs when no private tmpfs could be made
  std::string text;
};

inline Verdict in_private_tmpfs(const std::string& dir, const std::function<std::string()>& check,
                                const char* size = "64k") {
  int fds[2];
  if (::pipe(fds) != 0) return {1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {1, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    const auto say = [&](int code, const std::string& text) {
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) say(kNoPrivateTmpfs, std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      say(kNoPrivateTmpfs, std::string("making / private: ") + std::strerror(errno));
    }
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (::mount("korvane-full", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      say(kNoPrivateTmpfs, std::string("mounting a tmpfs: ") + std::strerror(errno));
    }
    const std::string problem = check();
    say(problem.empty() ? 0 : 1, problem);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return {1, "the check crashed: " + text};
  return {WEXITSTATUS(status), text};
}

// Fills the file system holding `dir` until a write fails for want of space
// (the file "filler"); empty when it did.
inline std::string fill_up(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("filler: ") + std::strerror(errno);
  const std::string block(4096, 'x');
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) {
      const int error = errno;
      ::close(fd);
      return error == ENOSPC ? "" : std::string("filling: ") + std::strerror(error);
    }
  }
}

}  // namespace korvane::test
