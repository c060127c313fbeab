#pragma once
// A small WebSocket server for hub tests: it records the upgrade targets and
// every text frame, answers each frame through a handler, and can push
// frames, pings and close frames to its open sessions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

class TestHub {
 public:
  // Frames to send back for one received text frame.
  using Reply = std::function<std::vector<std::string>(const std::string& frame)>;

  // Listens on address:port (0: a free port).
  explicit TestHub(Reply reply = {}, const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  uint16_t port() const;
  std::vector<std::string> targets() const;  // request target of each upgrade
  std::vector<std::string> frames() const;   // text frames received, in order
  size_t open_sessions() const;
  size_t pongs() const;

  bool wait_frames(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_sessions(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void send_text(const std::string& frame);  // to every open session
  void send_binary(const std::string& data);
  void send_ping();
  void send_close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A reply that confirms every "chat_message" with a "chat_delivery".
TestHub::Reply confirm_chat(bool delivered);

}  // namespace korvane::test
