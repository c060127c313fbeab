#pragma once
// Whether an address names this machine, for deciding where secrets may go.
#include <string_view>

namespace korvane {

// True for a numeric IPv4 or IPv6 address that is loopback (127.0.0.0/8,
// ::1) or is assigned to one of this machine's interfaces right now. Host
// names, the unspecified address and anything that does not parse are false.
bool is_local_address(std::string_view host);

// True for a numeric IPv4 or IPv6 address (no names, no brackets, no port).
bool is_numeric_address(std::string_view host);

// True for the numeric unspecified address ("0.0.0.0" or "::"): a bind to
// every interface, which is reached through loopback.
bool is_unspecified_address(std::string_view host);

}  // namespace korvane
