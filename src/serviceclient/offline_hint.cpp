/*
 * Works out a one-line reason why the local service can't be used. Checks run in order and the
 * first that fails gives the text, with the TCP connect last because it alone can wait on the
 * network.
 */
#include "serviceclient/internal.h"
#include "util/json.h"
#include "util/tcp_probe.h"

namespace korvane {

namespace detail {

std::optional<std::string> offline_hint_without_probe(const std::string& token, uint16_t port) {
  if (const auto text = read_local_conf_text()) {
    // When no text could be read this check is skipped, so only text that fails to parse is
    // reported, ahead of a missing token or port.
    if (!parse_json(*text)) return "Korvane config is invalid JSON: " + service_file("local.conf");
  }
  if (token.empty()) return "Korvane auth token not found";
  if (port == 0) return "Korvane port file not found";
  return std::nullopt;
}

std::string offline_hint_for(const std::string& token, uint16_t port) {
  if (auto hint = offline_hint_without_probe(token, port)) return std::move(*hint);
  if (!tcp_connect_succeeds("127.0.0.1:" + std::to_string(port), PROBE_TIMEOUT_MS)) {
    return "Korvane service not listening on 127.0.0.1:" + std::to_string(port);
  }
  // Something accepted the connection, so the port alone can't explain the failure.
  return "Korvane system service unavailable";
}

}  // namespace detail

std::string ServiceClient::offline_hint() const { return detail::offline_hint_for(auth_token_field, port); }

std::string ServiceClient::last_offline_hint() const {
  if (!offline_hint_text.empty()) return offline_hint_text;
  // Before the first refresh: what can be told without reaching the port.
  return detail::offline_hint_without_probe(auth_token_field, port).value_or(std::string());
}

void ServiceClient::refresh_offline_hint() {
  detail::note_offline_hint(*this, [](auto&& fn) { fn(); });
}

}  // namespace korvane
