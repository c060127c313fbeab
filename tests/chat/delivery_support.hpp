#pragma once
// An HTTP server on any loopback address standing in for a peer's service:
// it records every relay post and answers with a fixed status and body.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

struct SeenPost {
  std::string host;  // the address the server listens on
  std::string target;
  std::string body;
  bool has_auth = false;
  std::string auth;
  bool has_content_type = false;
};

// Posts seen by several servers, in the order they arrived.
class PostLog {
 public:
  void add(SeenPost post) {
    std::lock_guard lock(mutex_);
    posts_.push_back(std::move(post));
  }
  std::vector<SeenPost> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& p : posts()) out.push_back(p.host + (p.has_auth ? " auth" : ""));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SeenPost> posts_;
};

class PeerService {
 public:
  // port 0: a free one.
  PeerService(PostLog& log, std::string host, int port = 0) : log_(log), host_(std::move(host)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      log_.add({host_, req.target, req.body, req.has_header("X-OD7-Auth"), req.get_header_value("X-OD7-Auth"),
                req.has_header("Content-Type")});
      std::lock_guard lock(mutex_);
      res.status = status_;
      if (!trickle_) {
        res.set_content(body_, "application/json");
        return;
      }
      // The body, then one more byte every 50 ms for as long as anyone reads.
      res.set_chunked_content_provider("application/json", [body = body_](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(body.data(), body.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.write(" ", 1);
      });
    });
    port_ = port == 0 ? server_.bind_to_any_port(host_) : (server_.bind_to_port(host_, port) ? port : -1);
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PeerService() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  PeerService(const PeerService&) = delete;
  PeerService& operator=(const PeerService&) = delete;

  bool running() const { return port_ > 0; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    trickle_ = false;
  }
  // The answer never ends.
  void trickle(int status, std::string body) {
    answer(status, std::move(body));
    std::lock_guard lock(mutex_);
    trickle_ = true;
  }

 private:
  PostLog& log_;
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = R"({"queued":true})";
  bool trickle_ = false;
};

}  // namespace korvane::test
