#include "main/tray_change_notices.h"

#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace korvane {
namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;

// A status the service reports while it is still setting the network up: it
// says nothing yet about whether the network works.
bool settling(const std::string& status) { return status.empty() || status == "REQUESTING_CONFIGURATION"; }

// Names come from the network's controller: shown on one line, with control
// characters as U+FFFD, so a name cannot pass for more text of the notice.
std::string one_line(const std::string& text) {
  std::string out;
  for (const char c : decode_utf8_lossy(text)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  }
  return out;
}

std::string network_words(const NetworkReading& n) {
  const std::string id = one_line(n.id);
  return n.name.empty() ? "Korvane network " + id : "Korvane network " + id + " (" + one_line(n.name) + ")";
}

std::string minutes_text(int64_t ms) {
  const int64_t minutes = (ms + 59'999) / 60'000;  // "in 1 minute" up to the last second
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace

NoticeSettings parse_notice_settings(const std::string& text) {
  NoticeSettings settings;
  const auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return settings;
  const auto flag = [&](const char* key, bool& value) {
    const auto it = doc->find(key);
    if (it != doc->end() && it->is_boolean()) value = it->get<bool>();
  };
  flag("networkStatus", settings.network_status);
  flag("service", settings.service);
  flag("ssoExpiry", settings.sso_expiry);
  return settings;
}

NoticeSettings read_notice_settings(const std::string& path) {
  const auto text = read_small_file(path, kMaxSettingsBytes);
  return text ? parse_notice_settings(*text) : NoticeSettings{};
}

namespace {

NetworkReading read_network(const Json& n) {
  if (!n.is_object()) return {};
  NetworkReading r{string_member(n, "id"), string_member(n, "name"), string_member(n, "status")};
  r.sso_expiry_ms = int_member(n, "authenticationExpiryTime").value_or(0);
  return r;
}

}  // namespace

const ServiceReading& NoticeReader::read(SharedClient& shared, int64_t now_ms) {
  last_.now_ms = now_ms;
  shared.with_client([&](const ServiceClient& c) {
    last_.connected = c.connected();
    if (!last_.connected) return;
    const std::vector<uint64_t>* hashes = c.element_hashes("network");
    bool listed = false;
    c.with({"network"}, [&](const Json& list) {
      if (!list.is_array()) return;
      listed = true;
      const bool known = hashes && hashes->size() == list.size() && hashes_.size() == list.size() &&
                         last_.networks.size() == list.size();
      last_.networks.resize(list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        if (!known || (*hashes)[i] != hashes_[i]) last_.networks[i] = read_network(list[i]);
      }
      if (hashes && hashes->size() == list.size()) {
        hashes_ = *hashes;
      } else {
        hashes_.clear();
      }
    });
    if (!listed) {
      last_.networks.clear();
      hashes_.clear();
    }
  });
  return last_;
}

std::string sso_login_url(SharedClient& shared, const std::string& id) {
  std::string url;
  shared.with_client([&](const ServiceClient& c) {
    c.with({"network"}, [&](const Json& list) {
      if (!list.is_array()) return;
      for (const Json& n : list) {
        if (n.is_object() && string_member(n, "id") == id) url = string_member(n, "authenticationURL");
      }
    });
  });
  return url;
}

std::vector<ChangeNotice> ChangeWatch::update(const ServiceReading& reading) {
  std::vector<ChangeNotice> out;
  const bool first = !connected_.has_value();
  if (!first && *connected_ != reading.connected && settings_.service) {
    out.push_back({ChangeNotice::Kind::service,
                   reading.connected ? "The Korvane service is answering again."
                                     : "The Korvane service stopped answering. The menu shows its networks again "
                                       "once it is back.",
                   {}});
  }
  connected_ = reading.connected;
  // While the service is away its networks are unknown, not broken: they are
  // neither reported nor forgotten.
  if (!reading.connected) return out;

  ++readings_;
  for (const NetworkReading& n : reading.networks) {
    if (!n.id.empty()) check_network(n, reading.now_ms, first, out);
  }
  // A network left is forgotten; joined again, it starts afresh.
  std::erase_if(networks_, [this](const auto& entry) { return entry.second.seen != readings_; });
  return out;
}

void ChangeWatch::check_network(const NetworkReading& n, int64_t now_ms, bool first, std::vector<ChangeNotice>& out) {
  Network& state = networks_[n.id];
  state.seen = readings_;
  if (!settling(n.status)) {
    const bool working = n.status == "OK";
    // Waiting for sign-in has a notice of its own, with the page to open.
    const bool said_elsewhere = n.status == "AUTHENTICATION_REQUIRED";
    if (state.working && *state.working != working && settings_.network_status && !said_elsewhere) {
      out.push_back({ChangeNotice::Kind::network_status,
                     working ? network_words(n) + " is working now."
                             : network_words(n) + " stopped working: its status is " + one_line(n.status) + ".",
                     {}});
    }
    state.working = working;
  }

  if (n.status != "OK" || n.sso_expiry_ms <= 0 || state.warned_expiry == n.sso_expiry_ms) return;
  const int64_t remaining = n.sso_expiry_ms - now_ms;
  const int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(kSsoWarning).count();
  if (remaining <= 0 || remaining > window) return;
  // One warning per sign-on: a new sign-on brings a new expiry time.
  state.warned_expiry = n.sso_expiry_ms;
  if (first || !settings_.sso_expiry) return;
  out.push_back({ChangeNotice::Kind::sso_expiry,
                 "The single sign-on of " + network_words(n) + " expires in " + minutes_text(remaining) +
                     ". Select 'Open SSO Login URL...' to sign in again.",
                 n.id});
}

}  // namespace korvane
