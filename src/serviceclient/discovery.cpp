#include <charconv>
#include <cstdio>

#include "serviceclient/internal.h"
#include "util/files.h"
#include "util/text.h"

namespace korvane {

namespace {

constexpr const char* DEFAULT_SERVICE_HOME = "/Library/Application Support/Korvane";
constexpr uint16_t DEFAULT_PORT = 9993;

// A token file's trimmed text when it is readable, valid text and not blank.
std::optional<std::string> read_token_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string token = trim(*text);
  if (token.empty()) return std::nullopt;
  return token;
}

uint16_t read_port_file() {
  const auto text = read_text_file(detail::service_file("korvane.port"));
  if (!text) return 0;
  return detail::parse_port_text(*text).value_or(0);
}

}  // namespace

// KORVANE_SERVICE_HOME stands in for the service directory everywhere, so the
// client can run beside a service installed elsewhere (and tests use it).
std::string service_home() {
  auto home = env_text("KORVANE_SERVICE_HOME");
  if (home && !home->empty()) return *home;
  return DEFAULT_SERVICE_HOME;
}

// An empty HOME counts as unset: it would put the per-user directory at the
// file system's root.
std::optional<std::string> get_user_home_dir() {
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<TokenAndPort> get_auth_token_and_port(bool allow_elevation, const std::optional<std::string>& home) {
  const uint16_t port = read_port_file();
  std::string token;
  for (int attempt = 0; attempt < 2 && token.empty(); ++attempt) {
    if (home) token = detail::read_user_token_copy(*home).value_or("");
    if (token.empty()) {
      token = read_token_file(detail::service_file("authtoken.secret")).value_or("");
      if (!token.empty() && home) detail::write_user_token_copy(*home, token);
    }
    if (token.empty() && allow_elevation && attempt == 0 && home) {
      if (auto error = detail::run_elevated_copy(*home)) {
        std::fprintf(stderr, "ERROR: unable to escalate privileges: %s\n", error->c_str());
      }
    }
  }
  if (token.empty()) return std::nullopt;
  return TokenAndPort{token, port == 0 ? DEFAULT_PORT : port};
}

void ServiceClient::sync_client_config() {
  const auto home = get_user_home_dir();
  bool allow_elevation = false;
  if (auth_token_field.empty()) {
    if (escalation_budget > INT64_MIN) --escalation_budget;
    allow_elevation = escalation_budget > 0;
  }
  const auto found = get_auth_token_and_port(allow_elevation, home);
  if (found && (found->token != auth_token_field || found->port != port)) {
    auth_token_field = found->token;
    port = found->port;
    base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  }
}

namespace detail {

std::string service_file(const char* name) { return service_home() + "/" + name; }

std::optional<uint16_t> parse_port_text(const std::string& text) {
  const std::string digits = trim(text);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<Json> read_local_conf() {
  const auto text = read_text_file(service_file("local.conf"));
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<uint16_t> json_port(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<uint16_t>(value.get<uint64_t>() & 0xFFFF);
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n >= 0) return static_cast<uint16_t>(n & 0xFFFF);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace korvane
