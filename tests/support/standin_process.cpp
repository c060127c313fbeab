/*
 * Runs a child process for a test: starts it, waits until it is usable and ends it again. The
 * constructor makes a temporary directory, and start() forks and then polls the child's log and
 * two files in its home until ports and token are known. running(), wait() and stop() share pid_,
 * which is positive only while a child is still to be reaped. Whichever of them reaps it sets pid_
 * to -1, and the exit status is then lost to the others.
 */
#include "standin_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so start() can poll for content that is
// not there yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Blank input has to leave here, because the length below would be computed from npos.
  if (b == std::string::npos) return {};
  // For " ab\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Tries one TCP connection to the IPv4 loopback address and drops it at once; failing to get a
// socket counts as not accepting.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The environment variable wins over the path compiled in. The bare name is the last resort, and
// execvp then looks it up in PATH.
std::string standin_executable() {
  if (const char* env = std::getenv("KORVANE_STANDIN")) return env;
#ifdef KORVANE_STANDIN_PATH
  return KORVANE_STANDIN_PATH;
#else
  return "korvane-standin";
#endif
}

StandinProcess::StandinProcess(StandinOptions options) {
  char tmpl[] = "/tmp/korvane-standin-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("StandinProcess: mkdtemp failed");
  root_ = tmpl;
  own_home_ = options.home.empty();
  home_ = own_home_ ? root_ + "/service" : options.home;
  log_ = root_ + "/standin.log";
  // The destructor does not run for an object whose constructor throws, so the catch block has to
  // end the child and remove the directory itself.
  try {
    start(options);
  } catch (...) {
    stop(std::chrono::milliseconds(2000));
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
}

StandinProcess::~StandinProcess() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);  // the home too, when it was ours
}

void StandinProcess::start(const StandinOptions& o) {
  std::vector<std::string> args = o.command_prefix;
  // With a command prefix, argv[0] is the prefix's first word, and pid_ is the process started
  // from it.
  args.push_back(o.executable.empty() ? standin_executable() : o.executable);
  for (const auto& a : {std::string("--home"), home_, std::string("--port"), std::to_string(o.port),
                        std::string("--webhub-port"), std::to_string(o.webhub_port)}) {
    args.push_back(a);
  }
  std::string scenario = o.scenario_file;
  if (!o.scenario_json.empty()) {
    scenario = root_ + "/scenario.json";
    std::ofstream(scenario) << o.scenario_json;
  }
  if (!scenario.empty()) {
    args.push_back("--scenario");
    args.push_back(scenario);
  }
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  // These pointers lead into the strings of args, so args must not change from here on. The array
  // is built before the fork because allocating in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec drops this descriptor in the new program, while the copies dup2 makes on 1 and 2
  // stay open.
  int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) fail("cannot create " + log_);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (pid_ < 0) fail("fork failed");

  const auto deadline = Clock::now() + o.timeout;
  const std::regex started(R"(API http://127\.0\.0\.1:(\d+)/, hub ws://127\.0\.0\.1:(\d+)/)");
  for (;;) {
    // A failed execvp shows up here too, as a child that ended with 127.
    if (!running()) fail("exited before it was ready");
    std::smatch m;
    const std::string out = read_file(log_);
    const bool files = fs::exists(home_ + "/korvane.port") && fs::exists(home_ + "/authtoken.secret");
    if (files && std::regex_search(out, m, started)) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      webhub_port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
      token_ = trim(read_file(home_ + "/authtoken.secret"));
      // The port file must agree with the port in the log, so a file left in a reused home by a
      // run on another port does not count as ready.
      const bool port_file_ok = trim(read_file(home_ + "/korvane.port")) == std::to_string(port_);
      if (port_file_ok && !token_.empty() && (!o.check_connect || accepts(port_))) return;
    }
    // Checked after an attempt, so even a zero timeout gets one full look.
    if (Clock::now() > deadline) fail("not ready after " + std::to_string(o.timeout.count()) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void StandinProcess::fail(const std::string& why) {
  // The log is copied into the message now, since the constructor deletes it before the exception
  // reaches the caller.
  throw std::runtime_error("korvane-standin " + why + "; its output:\n" + output());
}

std::string StandinProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string StandinProcess::output() const { return read_file(log_); }

bool StandinProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;  // reaped now, or not our child any more
  return false;
}

int StandinProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (pid_ > 0) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // An error means there is no child to wait for. At the limit, by contrast, pid_ is kept, so
    // stop() still works afterwards.
    if (r < 0) pid_ = -1;
    if (r != 0 || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int StandinProcess::stop(std::chrono::milliseconds grace) {
  // This makes a second stop(), or the destructor after one, harmless: kill() with -1 would signal
  // every process the caller may signal.
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The blocking waitpid before this has collected the killed child, so no zombie stays behind.
  pid_ = -1;
  return -1;
}

}  // namespace korvane::test
