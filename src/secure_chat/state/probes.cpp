// Reachability probes: a TCP connect, the system ping and the service's ping.
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/discovery.h"
#include "serviceclient/service_client.h"
#include "util/tcp_probe.h"

extern char** environ;

namespace korvane::secure_chat::state {

namespace {

constexpr int kTcpTimeoutMs = 1200;

const char* ping_program() {
  for (const char* path : {"/usr/bin/ping", "/bin/ping"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs the program with its output discarded and waits for it; true on exit status 0.
bool run_quietly(const char* program, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool tcp_port_open(std::string_view host, uint16_t port) {
  const std::string h = address_host(host);
  if (h.empty()) return false;
  return tcp_connect_succeeds(h + ":" + std::to_string(port), kTcpTimeoutMs);
}

// Only a numeric IPv4 host is handed to the program, after "--", so a stored
// address can never turn into one of its options.
bool ping_reachable(std::string_view host) {
  const std::string h = address_host(host);
  if (h.empty() || h == kNoAddress || !is_ipv4_literal(h)) return false;
  const char* program = ping_program();
  if (program == nullptr) return false;
  return run_quietly(program, {"-n", "-q", "-c", "1", "-W", "1", "--", h});
}

bool ping_reachable_via_api(ServiceClient& client, std::string_view host) {
  const std::string h = address_host(host);
  if (h.empty() || h == kNoAddress) return false;
  const auto answer = client.http_get_json("/controller/comms/ping?host=" + urlencoding_encode(h));
  if (!answer || !answer->is_object()) return false;
  const auto reachable = answer->find("reachable");
  return reachable != answer->end() && reachable->is_boolean() && reachable->get<bool>();
}

}  // namespace korvane::secure_chat::state
