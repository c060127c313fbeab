#pragma once
// What the main loop tells the user between passes: single sign-on notices,
// requests the client gave up on, and joins the service never listed. Each
// takes what it needs under the locks and returns the texts; the caller shows
// them without holding any lock.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/tray_context.h"

namespace korvane {

// The single sign-on notices still to show: networks needing a login that were
// not notified yet (they are marked as notified now).
struct SsoNotice {
  std::string id, url, message;
};
std::vector<SsoNotice> take_sso_notices(const TrayContext& ctx);

// One message per request the client could not carry out; a join among them
// also leaves `pending_joins` (raising `dirty`).
std::vector<std::string> take_failed_request_notices(const TrayContext& ctx);

// The message for one failed request; `name` is the network's name when known.
std::string failed_request_message(const FailedRequest& request, const std::string& name);

// The network ID in "network/{id}", decoded; nothing for other paths.
std::optional<std::string> network_id_of_path(std::string_view path);

// Drops a pending join that the service has not listed `kPolls` polls after its
// request left the client's queue. Main thread only.
class PendingJoinWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPolls = 4;

  explicit PendingJoinWatch(Clock::duration poll_period) : poll_period_(poll_period) {}

  // Drops the joins that waited too long (raising `dirty`) and returns one
  // message for each.
  std::vector<std::string> check(const TrayContext& ctx, Clock::time_point now);

 private:
  Clock::duration poll_period_;
  std::map<std::string, std::optional<Clock::time_point>> sent_at_;  // by ID; empty while still queued
};

}  // namespace korvane
