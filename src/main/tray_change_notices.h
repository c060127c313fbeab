#pragma once
// Notices for changes the user would otherwise only find in the menu: a joined
// network starting or stopping to work, the service going away and coming
// back, a single sign-on about to expire. Decided here from readings of the
// client's cache, without a desktop; the main loop sends what comes out.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/tray_context.h"

namespace korvane {

// Which kinds of notice the user wants; every kind is on unless the settings
// file turns it off.
struct NoticeSettings {
  bool network_status = true;
  bool service = true;
  bool sso_expiry = true;
  bool operator==(const NoticeSettings&) const = default;
};

// The settings file, "notices.json" in the application folder:
//   {"networkStatus": true, "service": true, "ssoExpiry": true}
// A missing, unreadable or malformed file, or a member that is not true or
// false, leaves that kind on.
inline constexpr const char* kNoticeSettingsFile = "notices.json";
NoticeSettings parse_notice_settings(const std::string& text);
NoticeSettings read_notice_settings(const std::string& path);

// One look at the service.
struct NetworkReading {
  std::string id, name, status;
  int64_t sso_expiry_ms = 0;  // "authenticationExpiryTime"; 0 when none
};
struct ServiceReading {
  bool connected = false;
  std::vector<NetworkReading> networks;
  int64_t now_ms = 0;  // wall clock, as the service's expiry times are
};

// Taken under the client's lock; copies only what the decisions need.
ServiceReading read_service(SharedClient& shared, int64_t now_ms);

// The sign-in page the service offers for a network now; empty when none.
std::string sso_login_url(SharedClient& shared, const std::string& id);

struct ChangeNotice {
  enum class Kind { network_status, service, sso_expiry };
  Kind kind;
  std::string message;
  std::string network_id;  // sso_expiry: the network to sign in to again
  bool operator==(const ChangeNotice&) const = default;
};

// Fed one reading per pass of the main loop; returns what changed since the
// previous readings. The first reading only sets the starting point, so
// nothing is said at start-up and nothing is repeated while nothing changes.
class ChangeWatch {
 public:
  // A sign-on that ends within this time gets its warning.
  static constexpr std::chrono::minutes kSsoWarning{5};

  explicit ChangeWatch(NoticeSettings settings) : settings_(settings) {}

  std::vector<ChangeNotice> update(const ServiceReading& reading);

 private:
  struct Network {
    std::optional<bool> working;  // status "OK"; unknown while it is being configured
    int64_t warned_expiry = 0;    // the expiry time already warned about
  };

  void check_network(const NetworkReading& n, int64_t now_ms, bool first, std::vector<ChangeNotice>& out);

  NoticeSettings settings_;
  std::optional<bool> connected_;  // unknown before the first reading
  std::map<std::string, Network> networks_;
};

}  // namespace korvane
