#pragma once
// The outgoing side of the HTTP client: where an "http://" URL points and the
// bytes of the request sent there.
#include <optional>
#include <string>
#include <vector>

#include "serviceclient/http.h"

namespace korvane::http {

struct Target {
  // Numeric socket addresses to try in order ("127.0.0.1:80", "[::1]:80").
  std::vector<std::string> addresses;
  std::string authority;  // for the Host field, as written in the URL
  std::string path;       // the request target: path and query
};

// Plain http with an IPv4 literal, a bracketed IPv6 literal or "localhost"
// (the loopback addresses, never a name lookup) and an optional port; nothing
// for anything else, user information and a path that is not printable ASCII
// among them. A fragment is dropped.
std::optional<Target> parse_url(const std::string& url);

// Nothing when the token would not stay one field of one line.
std::optional<std::string> request_text(const Request& request, const Target& target);

}  // namespace korvane::http
