#pragma once
// A real HTTP server on 127.0.0.1 (any free port) standing in for the service:
// it records every request and answers through per-path handlers.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_env.h"

namespace korvane::test {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, before decoding
  std::string path;    // decoded
  std::string body;
  std::string auth;  // X-OD7-Auth
  std::string content_type;
};

class LoopbackService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // `port` 0 picks a free one. `workers` 0 keeps the server's own pool; 1
  // answers one request at a time, for tests that send several at once under
  // ThreadSanitizer: the server library is not instrumented, and its workers
  // sharing state it sets up lazily would read as racing.
  explicit LoopbackService(int port = 0, size_t workers = 0) {
    if (workers > 0) server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    server_.Delete(".*", dispatch);
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      wait_until([this] { return server_.is_running(); });
    }
  }
  ~LoopbackService() { stop(); }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool running() const { return port_ > 0; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

  // Answers "METHOD /decoded/path" with `handler`; other requests get 404.
  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[method + " " + path] = std::move(handler);
  }
  void on_json(const std::string& path, const std::string& body, int status = 200) {
    on("GET", path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // "METHOD target" lines of every request so far.
  std::vector<std::string> seen_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : seen()) lines.push_back(r.method + " " + r.target);
    return lines;
  }
  bool wait_for_count(size_t n) const {
    return wait_until([&] { return seen().size() >= n; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({req.method, req.target, req.path, req.body, req.get_header_value("X-OD7-Auth"),
                       req.get_header_value("Content-Type")});
      const auto it = handlers_.find(req.method + " " + req.path);
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace korvane::test
