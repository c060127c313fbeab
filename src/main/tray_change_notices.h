#pragma once
// Notices for changes the user would otherwise only find in the menu: a joined
// network starting or stopping to work, the service going away and coming
// back, a single sign-on about to expire. Decided here from readings of the
// client's cache, without a desktop; the main loop sends what comes out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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
  std::vector<NetworkReading> networks;  // entries without an ID are not networks
  int64_t now_ms = 0;                    // wall clock, as the service's expiry times are
};

// Readings taken under the client's lock, copying only what the decisions
// need. A network whose object is unchanged since the last reading (as the
// client's element hashes tell) is not read again, so a change to one of
// many networks costs little.
class NoticeReader {
 public:
  const ServiceReading& read(SharedClient& shared, int64_t now_ms);

 private:
  ServiceReading last_;
  std::vector<uint64_t> hashes_;  // of the list's elements, by place; empty: unknown
};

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
    uint64_t seen = 0;            // the last reading that listed it
  };

  void check_network(const NetworkReading& n, int64_t now_ms, bool first, std::vector<ChangeNotice>& out);

  NoticeSettings settings_;
  std::optional<bool> connected_;  // unknown before the first reading
  std::unordered_map<std::string, Network> networks_;
  uint64_t readings_ = 0;
};

}  // namespace korvane
