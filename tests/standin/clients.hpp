// Small clients the stand-in tests talk through: HTTP (cpp-httplib), a
// WebSocket hub client (Beast) and raw TCP for malformed requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/wait_until.h"

namespace korvane::test {

struct HttpResult {
  int status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request to host:port; the token, when given, goes in "X-OD7-Auth".
HttpResult http_request(const std::string& host, std::uint16_t port, const std::string& method, const std::string& path,
                        const std::optional<std::string>& token = std::nullopt, const std::string& body = "");

// Sends raw bytes and returns what comes back until the peer closes or the
// time runs out.
// *closed tells whether the server closed the connection within the limit.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000), bool* closed = nullptr);

// Upgrades a raw connection to the hub, then sends the given frame bytes as
// they are. True when the server then closed the connection within the limit.
bool raw_frame_closes(std::uint16_t port, const std::string& frame,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A plain WebSocket client of a hub, as the app or another node would use.
class HubClient {
 public:
  HubClient();
  ~HubClient();
  // target: "/" or "/?auth=..."; false when the upgrade is refused.
  bool connect(const std::string& host, std::uint16_t port, const std::string& target = "/");
  bool send_text(const std::string& text);
  bool send_json(const nlohmann::json& msg) { return send_text(msg.dump()); }
  bool send_binary(const std::string& data);
  // The next text frame as JSON, or nothing when none came in time or the
  // connection ended.
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Reads until a frame with this "type" arrives.
  std::optional<nlohmann::json> read_type(const std::string& type,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  bool closed() const;  // the server ended the session

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::test
