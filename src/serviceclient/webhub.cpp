/*
 * Finds the host and port of the web hub and probes over TCP whether it answers on this machine.
 * Settings come from the service's local.conf and from the status held in `cache`; a lookup that
 * meets a missing key or a wrong type yields nothing, so its caller moves on to the next source.
 * The port is settled first, and the reachability check then tries it on each host it has
 * collected.
 */
#include <algorithm>

#include "serviceclient/internal.h"
#include "util/tcp_probe.h"
#include "util/text.h"

namespace korvane {

namespace {

// "settings" then `key` in the service's "local.conf".
std::optional<Json> local_conf_setting(const char* key) {
  const auto conf = detail::read_local_conf();
  if (!conf || !conf->is_object()) return std::nullopt;
  const auto settings = conf->find("settings");
  if (settings == conf->end() || !settings->is_object()) return std::nullopt;
  const auto value = settings->find(key);
  if (value == settings->end()) return std::nullopt;
  // Returned by value: `conf` dies with this call, so a pointer into it would dangle.
  return *value;
}

// The cached status's "config" → "settings" → `key`, each looked up directly.
const Json* cached_status_setting(const Json& cache, const char* key) {
  // The result points into `cache` itself, so it must not be used after that has been changed.
  const Json* node = &cache;
  for (const char* step : {"status", "config", "settings", key}) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(step);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

void add_candidate(std::vector<std::string>& hosts, std::string host) {
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
}

}  // namespace

std::optional<std::string> ServiceClient::webhub_host_from_local_conf() const {
  const auto bind = local_conf_setting("webhubBind");
  if (!bind || !bind->is_string()) return std::nullopt;
  std::string host = trim(bind->get<std::string>());
  // "overlay" is a keyword rather than an address to connect to. It and a blank value give
  // nothing, which webhub_host turns into 127.0.0.1.
  if (host.empty() || equals_ignore_case_ascii(host, "overlay")) return std::nullopt;
  return host;
}

std::optional<uint16_t> ServiceClient::webhub_port_from_local_conf() const {
  const auto port_value = local_conf_setting("webhubPort");
  if (!port_value) return std::nullopt;
  return detail::json_port(*port_value);
}

std::string ServiceClient::webhub_host() const { return webhub_host_from_local_conf().value_or("127.0.0.1"); }

uint16_t ServiceClient::webhub_port() {
  if (const auto answer = http_get_json("/app/api/webrtc-config"); answer && answer->is_object()) {
    if (const auto it = answer->find("webhubPort"); it != answer->end()) {
      // A value that json_port rejects does not end the search; the next source is tried.
      if (const auto p = detail::json_port(*it)) return *p;
    }
  }
  if (const Json* primary = cached_status_setting(cache, "primaryPort")) {
    if (const auto p = detail::json_port(*primary)) return *p;
  }
  if (const auto p = webhub_port_from_local_conf()) return *p;
  return port;
}

bool ServiceClient::local_webhub_reachable() {
  const uint16_t hub_port = webhub_port();
  // Loopback stands first, so it is probed first, and add_candidate drops a later repeat of it.
  std::vector<std::string> hosts{"127.0.0.1"};
  if (const Json* bind = cached_status_setting(cache, "webhubBind"); bind && bind->is_string()) {
    std::string host = trim(bind->get<std::string>());
    if (!host.empty() && host != "overlay") add_candidate(hosts, std::move(host));
  }
  if (const Json* listening = cached_status_setting(cache, "listeningOn"); listening && listening->is_array()) {
    for (const auto& entry : *listening) {
      if (!entry.is_string()) continue;
      const auto& text = entry.get_ref<const std::string&>();
      std::string host = trim(text.substr(0, text.find('/')));
      if (!host.empty()) add_candidate(hosts, std::move(host));
    }
  }
  for (const auto& host : hosts) {
    // The first host that accepts ends the search; hosts are tried one after another, so timeouts
    // add up.
    if (tcp_connect_succeeds(host + ":" + std::to_string(hub_port), detail::PROBE_TIMEOUT_MS)) return true;
  }
  return false;
}

}  // namespace korvane
