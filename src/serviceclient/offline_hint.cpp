#include "serviceclient/internal.h"
#include "util/json.h"
#include "util/tcp_probe.h"

namespace korvane {

std::string ServiceClient::offline_hint() const {
  const std::string conf_path = detail::service_file("local.conf");
  if (const auto text = detail::read_local_conf_text()) {
    if (!parse_json(*text)) {
      return "Korvane config is invalid JSON: " + conf_path;
    }
  }
  if (auth_token_field.empty()) return "Korvane auth token not found";
  if (port != 0) {
    if (!tcp_connect_succeeds("127.0.0.1:" + std::to_string(port), detail::PROBE_TIMEOUT_MS)) {
      return "Korvane service not listening on 127.0.0.1:" + std::to_string(port);
    }
    return "Korvane system service unavailable";
  }
  return "Korvane port file not found";
}

}  // namespace korvane
