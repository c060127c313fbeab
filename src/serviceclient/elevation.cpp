// Privilege elevation: "pkexec <this executable> copy_authtoken <home>" shows
// polkit's password dialog and runs the copy as root; we wait for it.
//
// KORVANE_PKEXEC, when set, names the program used in place of "pkexec" (tests
// point it at a small script). pkexec clears the environment, so a service
// directory taken from KORVANE_SERVICE_HOME travels as a third argument.
#include <cerrno>
#include <climits>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "serviceclient/internal.h"
#include "util/files.h"
#include "util/process.h"

extern char** environ;

namespace korvane::detail {

namespace {

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> run_elevated_copy(const std::string& home) {
  const auto exe = own_executable_path();
  if (!exe) return std::string("cannot determine this program's path: ") + std::strerror(errno);

  std::vector<std::string> args{env_text("KORVANE_PKEXEC").value_or("pkexec"), *exe, "copy_authtoken", home};
  if (auto service_dir = env_text("KORVANE_SERVICE_HOME"); service_dir && !service_dir->empty()) {
    args.push_back(*service_dir);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::string(std::strerror(rc));
  wait_for(pid);
  return std::nullopt;
}

}  // namespace korvane::detail
