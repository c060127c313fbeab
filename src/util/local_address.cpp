/*
 * Sorts host text into numeric addresses, the unspecified address and addresses of this machine.
 * Each public check parses the text afresh into a Parsed, whose family tells which of the two
 * address fields was filled. No state outlives a call, and the interface list is read anew, so an
 * answer can change as interfaces come and go.
 */
#include "util/local_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>

namespace korvane {

namespace {

struct Parsed {
  int family = 0;
  in_addr v4{};
  in6_addr v6{};
};

bool parse(std::string_view host, Parsed& out) {
  // inet_pton needs NUL-terminated text, which a string_view does not promise.
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &out.v4) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &out.v6) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

bool is_loopback(const Parsed& p) {
  if (p.family == AF_INET) return (ntohl(p.v4.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&p.v6);
}

bool assigned_to_interface(const Parsed& p) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An entry may carry no address, and the casts below hold only for a matching family.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != p.family) continue;
    if (p.family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      found = a->sin_addr.s_addr == p.v4.s_addr;
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      found = std::memcmp(&a->sin6_addr, &p.v6, sizeof p.v6) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool is_numeric_address(std::string_view host) {
  Parsed p;
  return parse(host, p);
}

bool is_unspecified_address(std::string_view host) {
  Parsed p;
  if (!parse(host, p)) return false;
  return p.family == AF_INET ? p.v4.s_addr == INADDR_ANY : IN6_IS_ADDR_UNSPECIFIED(&p.v6);
}

bool is_local_address(std::string_view host) {
  Parsed p;
  if (!parse(host, p) || is_unspecified_address(host)) return false;
  return is_loopback(p) || assigned_to_interface(p);
}

}  // namespace korvane
