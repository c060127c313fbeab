// The request log (--request-log FILE): one JSON object per line for every
// hub frame and every relay, poll and ping request the stand-in receives, so
// a test can check exactly what a client sent. The service's token never
// appears in it: each occurrence is written as "<token>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

class RequestLog {
 public:
  // The path may be empty: then nothing is written.
  RequestLog(std::string token, std::function<std::int64_t()> clock);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Opens (and empties) the file; an error text on failure.
  std::optional<std::string> open(const std::string& path);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // site: "" for this node's hub, else the simulated peer's address.
  void hub_open(const std::string& local, const std::string& remote, const std::string& site,
                const std::string& target);
  void hub_frame(const std::string& local, const std::string& remote, const std::string& site, bool text,
                 const std::string& payload);
  void hub_close(const std::string& local, const std::string& remote, const std::string& site);
  // Only relay, poll and ping requests are written; others are skipped.
  void http_request(const std::string& local, const std::string& remote, const std::string& method,
                    const std::string& target, const Headers& headers, const std::string& body);

  // "relay", "poll", "ping", or "" for a request the log leaves out.
  static std::string request_kind(const std::string& target);

 private:
  void write(nlohmann::json entry);
  std::string redact(std::string text) const;
  void put_bytes(nlohmann::json& entry, const std::string& key, const std::string& bytes) const;

  std::string token_;
  std::function<std::int64_t()> clock_;
  std::FILE* file_ = nullptr;
};

}  // namespace standin
