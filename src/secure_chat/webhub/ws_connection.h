#pragma once
// A blocking WebSocket client connection ("ws://" only) with a time limit on
// every step. One read is kept outstanding between calls, so the peer's pings
// are answered and a timed-out read loses nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvane::secure_chat::webhub {

// The largest message read: chat is text for people. A larger one ends the
// connection (read gives Failed).
inline constexpr std::size_t kMaxHubMessage = std::size_t{256} << 10;

enum class FrameKind {
  Text,      // `text` holds the payload
  Other,     // a binary frame
  Closed,    // the peer sent a close frame
  TimedOut,  // nothing within the limit; the connection stays usable
  Failed,    // any other error; the connection is unusable
};

struct WsFrame {
  FrameKind kind = FrameKind::Failed;
  std::string text;
};

class WsConnection {
 public:
  using Abandon = std::function<bool()>;

  // Connects to host:port and performs the opening handshake for `target`
  // ("/", "/?auth=..."). Nothing on failure, when `limit` passes, or as soon
  // as `abandon` (asked every 100 ms) says so.
  static std::unique_ptr<WsConnection> open(const std::string& host, uint16_t port, const std::string& target,
                                            std::chrono::milliseconds limit, const Abandon& abandon = {});

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Sends one text frame; false when it could not be written within `limit`.
  bool send_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // The next data frame, or why there is none. Returns TimedOut early once
  // `stop_early` (asked after each wake()) says so; the read stays pending.
  WsFrame read(std::chrono::milliseconds limit, const std::function<bool()>& stop_early = {});

  // Makes a read in progress on another thread look at `stop_early` at once.
  // Safe from any thread while the connection exists.
  void wake();

  // A close handshake, given at most `limit`; the connection is unusable afterwards.
  void close(std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::secure_chat::webhub
