// How long a Send's host lookup waits while a full refresh is under way against
// a service that takes 1.8 s to answer one of its documents (a plain
// measurement). "lock across refresh" is the discipline the chat window used
// to have (its lock held for the whole refresh, network included); "shared
// client" is SharedClient, whose refresh holds the lock only to take its job
// and apply the outcome.
//
//   build/bench/client_lookup_refresh [--rounds N] [--delay-ms MS]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serviceclient/service_client.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct SlowService {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> slow{false};
  std::atomic<bool> refresh_waiting{false};
  int delay_ms = 1800;

  SlowService() {
    server.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"address":"a1b2c3d4e5","online":true})", "application/json");
    });
    server.Get("/network", [this](const httplib::Request&, httplib::Response& res) {
      if (slow.load()) {
        refresh_waiting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      }
      res.set_content("[]", "application/json");
    });
    server.Get("/peer/e60c4a7d21", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"address":"e60c4a7d21","paths":[]})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowService() {
    server.stop();
    thread.join();
  }
};

// One round: a refresh started on its own thread, and once it waits on the
// service, a lookup timed from the caller's side (lock, copy, request).
template <class Refresh, class Lookup>
double one_round(SlowService& service, Refresh refresh, Lookup lookup) {
  service.refresh_waiting = false;
  service.slow = true;
  std::thread refresher(refresh);
  while (!service.refresh_waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  const uint16_t status = lookup();
  const double waited = ms_since(start);
  refresher.join();
  service.slow = false;
  if (status != 200) std::fprintf(stderr, "lookup answered %u\n", status);
  return waited;
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s lookup wait: median %8.1f ms, max %8.1f ms (%zu rounds)\n", name, ms[ms.size() / 2], ms.back(),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  SlowService service;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--delay-ms") service.delay_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-lookup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "service");
  std::filesystem::create_directories(dir / "home");
  write_text(dir / "service/authtoken.secret", "bench-token");
  write_text(dir / "service/korvane.port", std::to_string(service.port));
  ::setenv("KORVANE_SERVICE_HOME", (dir / "service").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const std::vector<std::string> endpoints{"status", "network"};

  std::vector<double> before, after;
  {
    std::mutex mutex;
    ServiceClient client(endpoints);
    client.sync();
    for (int r = 0; r < rounds; ++r) {
      before.push_back(one_round(
          service,
          [&] {
            std::lock_guard<std::mutex> lock(mutex);
            client.sync();
          },
          [&] {
            ServiceClient view = [&] {
              std::lock_guard<std::mutex> lock(mutex);
              return client;
            }();
            return view.http_get("/peer/e60c4a7d21").status;
          }));
    }
  }
  {
    SharedClient shared(endpoints);
    shared.sync();
    for (int r = 0; r < rounds; ++r) {
      after.push_back(one_round(
          service, [&] { (void)shared.sync_and_snapshot(); },
          [&] { return shared.snapshot().http_get("/peer/e60c4a7d21").status; }));
    }
  }
  std::printf("refresh waits %d ms on the service's network list\n", service.delay_ms);
  report("lock across refresh", before);
  report("shared client", after);
  std::filesystem::remove_all(dir);
  return 0;
}
