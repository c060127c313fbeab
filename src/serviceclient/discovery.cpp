/*
 * Finds the token and port the client needs to talk to the local service, from files in the
 * service directory and a per-user copy of the token. A refresh goes through three steps: the
 * begin step copies what it needs out of the client's state, the run step reads files and may show
 * the password prompt using only that job, and the finish step stores the result. The token
 * refused by the last poll travels along, so that a stale per-user copy is not taken again.
 */
#include <charconv>
#include <cstdio>

#include "serviceclient/internal.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace korvane {

namespace {

constexpr const char* DEFAULT_SERVICE_HOME = "/Library/Application Support/Korvane";
constexpr uint16_t DEFAULT_PORT = 9993;

std::optional<std::string> read_token_file(const std::string& path) {
  const auto bytes = read_small_file(path, detail::MAX_TOKEN_FILE_BYTES);
  return bytes ? detail::token_from_text(*bytes) : std::nullopt;
}

uint16_t read_port_file() {
  const auto text = read_small_file(detail::service_file("korvane.port"), detail::MAX_PORT_FILE_BYTES);
  if (!text || !is_valid_utf8(*text)) return 0;
  return detail::parse_port_text(*text).value_or(0);
}

// Discovery; the per-user copy is passed over while it holds `rejected` (a
// token the service refused), so the service's own file can replace it.
detail::DiscoveryOutcome discover(bool allow_elevation, const std::optional<std::string>& home,
                                  const std::string& rejected) {
  detail::DiscoveryOutcome outcome;
  const uint16_t port = read_port_file();
  std::string token;
  // The second pass rereads both places, since an elevated copy may have put a token there after
  // the first pass found none.
  for (int attempt = 0; attempt < 2 && token.empty(); ++attempt) {
    if (home) {
      const auto copy = detail::read_user_token_copy(*home);
      if (copy && *copy != rejected) token = *copy;
    }
    if (token.empty()) {
      // This token is taken even if it equals `rejected`; finish_poll then sees the same token
      // refused twice and sets `refused_again`.
      token = read_token_file(detail::service_file("authtoken.secret")).value_or("");
      if (!token.empty() && home) detail::write_user_token_copy(*home, token);
    }
    if (token.empty() && allow_elevation && attempt == 0 && home) {
      outcome.prompted = true;
      // An error here means the helper could not be started. Its exit status is not reported, so
      // the second pass decides whether the copy worked.
      if (auto error = detail::run_elevated_copy(*home)) {
        std::fprintf(stderr, "ERROR: unable to escalate privileges: %s\n", error->c_str());
      }
    }
  }
  // Port 0 stands for a missing or unusable port file and becomes the default; without a token
  // nothing is found, whatever the port.
  if (!token.empty()) outcome.found = TokenAndPort{token, port == 0 ? DEFAULT_PORT : port};
  return outcome;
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
  return discover(allow_elevation, home, {}).found;
}

void refresh_user_token_copy(const std::string& home) {
  const auto copy = detail::read_user_token_copy(home);
  const auto token = read_token_file(detail::service_file("authtoken.secret"));
  // A missing copy also differs from the token and is written; an unreadable service file leaves
  // the copy as it was.
  if (token && copy != token) detail::write_user_token_copy(home, *token);
}

namespace detail {

std::string service_file(const char* name) { return service_home() + "/" + name; }

std::optional<uint16_t> parse_port_text(const std::string& text) {
  const std::string digits = trim(text);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole trimmed text must be a number up to 65535: "9993" passes, while "99x3" stops early
  // and "70000" is too large.
  if (ec != std::errc() || ptr != end || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<std::string> read_local_conf_text() {
  auto text = read_small_file(service_file("local.conf"), MAX_LOCAL_CONF_BYTES);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<Json> read_local_conf() {
  const auto text = read_local_conf_text();
  return text ? parse_json(*text) : std::nullopt;
}

std::optional<std::string> token_from_text(const std::string& bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string token = trim(bytes);
  if (token.empty()) return std::nullopt;
  for (const char c : token) {
    // Without the cast, bytes of non-ASCII characters could be negative where char is signed and
    // be taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  return token;
}

DiscoveryJob begin_discovery(ClientState& client) {
  DiscoveryJob job;
  job.home = get_user_home_dir();
  job.rejected_token = client.rejected_token;
  if (client.auth_token_field.empty()) {
    // Starting from 2, the first discovery without a token leaves 1 and may prompt; the next
    // leaves 0 and may not, unless a token was refused. The guard keeps the decrement from
    // overflowing.
    if (client.escalation_budget > INT64_MIN) --client.escalation_budget;
    // The one prompt: in the first discovery, or after the service refused
    // the token that the files gave.
    job.allow_elevation = !client.elevation_prompted &&
                          (client.escalation_budget > 0 || !client.rejected_token.empty());
  }
  return job;
}

DiscoveryOutcome run_discovery(const DiscoveryJob& job) {
  return discover(job.allow_elevation, job.home, job.rejected_token);
}

void finish_discovery(ClientState& client, const DiscoveryOutcome& outcome) {
  if (outcome.prompted) client.elevation_prompted = true;
  const auto& found = outcome.found;
  // Finding nothing keeps the current credentials. After a refusal finish_poll has cleared token
  // and port, so even the same token is stored again.
  if (found && (found->token != client.auth_token_field || found->port != client.port)) {
    client.auth_token_field = found->token;
    client.port = found->port;
    client.base_url = "http://127.0.0.1:" + std::to_string(client.port) + "/";
  }
}

std::optional<uint16_t> json_port(const Json& value) {
  // Keeps the low 16 bits, so 75529 gives 9993, unlike parse_port_text, which rejects such a
  // number. Negative numbers, fractions and other types give nothing.
  if (value.is_number_unsigned()) return static_cast<uint16_t>(value.get<uint64_t>() & 0xFFFF);
  if (value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n >= 0) return static_cast<uint16_t>(n & 0xFFFF);
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace korvane
