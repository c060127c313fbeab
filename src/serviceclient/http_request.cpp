/*
 * Turns a URL into numeric socket addresses and the parts of the request that depend on it, then
 * builds the request as one string. parse_url checks and splits the text and leaves the host to
 * host_addresses, which resolves nothing by name. request_text copies the authority and path of
 * the Target into the head as they stand, so it relies on the checks parse_url made; only the
 * token is checked there.
 */
#include "serviceclient/http_request.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <string_view>

namespace korvane::http {

namespace {

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// from_chars takes no sign or leading space, and ptr must reach the end: "8080" gives 8080, while
// "80a", "0", "65536" and an empty text give nothing.
std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value == 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  return host.size() == kName.size() && std::equal(host.begin(), host.end(), kName.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         });
}

// The numeric addresses `host` (as in the URL, brackets included) stands for.
std::vector<std::string> host_addresses(std::string_view host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (is_localhost(host)) return {"127.0.0.1" + suffix, "[::1]" + suffix};
  // inet_pton serves only as a check here: its binary result is dropped and the text itself is
  // kept. Sixteen bytes are enough for either family.
  unsigned char scratch[16];
  const std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    if (::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), scratch) == 1) return {text + suffix};
    return {};
  }
  if (::inet_pton(AF_INET, text.c_str(), scratch) == 1) return {text + suffix};
  return {};
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Post:
      return "POST";
    case Method::Delete:
      return "DELETE";
    case Method::Get:
      break;
  }
  return "GET";
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

}  // namespace

std::optional<Target> parse_url(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  std::string_view rest(url);
  if (rest.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  // Cut first, so that a slash inside the fragment is not taken for the start of the path.
  rest = rest.substr(0, rest.find('#'));
  // npos is the largest size_t, so the minimum is whichever mark comes first, or npos when neither
  // is there.
  const size_t slash = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty() || !is_visible_ascii(authority) || !is_visible_ascii(path)) return std::nullopt;

  // The port follows the last colon outside the IPv6 brackets.
  const size_t bracket = authority.rfind(']');
  // In "[::1]:8080" the bracket is at 4 and the colon at 5, so a port follows; in "[::1]" the last
  // colon is at 2, inside the brackets, and port 80 stays.
  const size_t colon = authority.rfind(':');
  std::string_view host = authority;
  uint16_t port = 80;
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const auto parsed = parse_port(authority.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
    host = authority.substr(0, colon);
  }
  Target target;
  target.addresses = host_addresses(host, port);
  if (target.addresses.empty()) return std::nullopt;
  target.authority = std::string(authority);
  // A query straight after the host still needs a root path: "?x=1" becomes "/?x=1".
  target.path = path.empty() ? "/" : path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return target;
}

std::optional<std::string> request_text(const Request& request, const Target& target) {
  std::string text = std::string(method_name(request.method)) + " " + target.path + " HTTP/1.1\r\n";
  text += "Host: " + target.authority + "\r\n";
  if (request.auth_token) {
    if (!is_field_value(*request.auth_token)) return std::nullopt;
    text += std::string(kAuthHeader) + ": " + *request.auth_token + "\r\n";
  }
  // Sent for an empty body too, as 0, so the server knows where the request ends.
  if (request.method == Method::Post) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  if (request.method == Method::Post) text += request.body;
  return text;
}

}  // namespace korvane::http
