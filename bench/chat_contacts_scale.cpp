// The chat window's controller with a large contact book: the time from the
// first refresh asked to the list shown, to every contact's first probe
// result, and the process's CPU while the window then sits idle (the 1 s
// timer running, the probes coming back to each contact at their interval).
// Every contact is on the IPv6 loopback at a port of this program that
// accepts and closes, so each probe is a short connection; there is no
// service (its ping is refused at once) and no system ping (IPv6 address).
//   build/bench/chat_contacts_scale [--contacts N] [--idle-seconds S]   (defaults 5000, 20)
#include <glib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "secure_chat/window/controller.h"
#include "util/app_paths.h"
#include "util/unique_fd.h"

namespace {

using namespace korvane;
using namespace korvane::secure_chat;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

void post(std::function<void()> fn) { g_idle_add(run_posted, new std::function<void()>(std::move(fn))); }

// Accepts and closes every connection on [::1] until shut down.
class AnsweringPort {
 public:
  AnsweringPort() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 512) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin6_port);
    acceptor_ = std::thread([fd = fd_.get()] {
      while (true) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        ::close(c);
      }
    });
  }
  ~AnsweringPort() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
  }
  uint16_t port = 0;

 private:
  UniqueFd fd_;
  std::thread acceptor_;
};

void run_until(const std::function<bool()>& done, double limit_s) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit_s);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  size_t contacts_n = 5000;
  int idle_s = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--contacts") == 0) contacts_n = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_s = std::atoi(argv[i + 1]);
  }
  char dir_template[] = "/tmp/korvane-contacts-scale-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  APPLICATION_HOME = dir + "/app";
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("KORVANE_SERVICE_HOME", (dir + "/service").c_str(), 1);

  AnsweringPort port;
  if (port.port == 0) {
    std::fprintf(stderr, "no IPv6 loopback port\n");
    return 1;
  }
  std::vector<contacts::SecureContact> book;
  for (size_t i = 0; i < contacts_n; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "%010zx", (i + 1) & 0xffffffffffu);
    book.push_back({id, "Friend " + std::to_string(i), "[::1]", port.port, "c7d3a1f0e8b24a61", 0});
  }
  if (!contacts::save_contacts(book).ok()) {
    std::fprintf(stderr, "could not save the contacts\n");
    return 1;
  }

  size_t shown = 0;
  window::ControllerView view;
  view.show_contacts = [&](const window::ContactListUpdate& update) { shown = update.rows.size(); };
  window::ControllerOptions options;
  options.spawn_hub = {};
  auto controller = std::make_unique<window::Controller>(
      std::make_shared<window::GuardedClient>(ServiceClient({"status"})), post, view, options);
  const auto probed = [&] {
    for (const auto& c : controller->state().contacts) {
      if (!c.probed) return false;
    }
    return true;
  };

  const auto start = Clock::now();
  controller->request_contacts(true);
  run_until([&] { return shown == contacts_n; }, 60);
  const auto listed = Clock::now();
  run_until([&] { return shown == contacts_n && probed(); }, 120);
  const auto all_probed = Clock::now();

  const guint timer = g_timeout_add_seconds(
      1,
      [](gpointer c) -> gboolean {
        static_cast<window::Controller*>(c)->on_tick();
        return G_SOURCE_CONTINUE;
      },
      controller.get());
  const double cpu_before = cpu_seconds();
  const auto idle_start = Clock::now();
  run_until([] { return false; }, idle_s);
  const double idle_cpu = (cpu_seconds() - cpu_before) / seconds_between(idle_start, Clock::now());
  g_source_remove(timer);

  std::printf(
      "contacts %zu: list shown %.3f s after the refresh was asked, every contact probed at %.1f s, "
      "idle CPU %.2f %% of one core over %d s\n",
      contacts_n, seconds_between(start, listed), seconds_between(start, all_probed), idle_cpu * 100, idle_s);
  controller->stop_probes();
  controller.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
