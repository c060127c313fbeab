#pragma once
#include <string>

#include "util/unique_fd.h"

namespace korvane {

// True when a TCP connection to the numeric address `host_port` ("a.b.c.d:port"
// or "[v6]:port"; host names do not parse) opens within `timeout_ms`; the
// connection is closed at once.
bool tcp_connect_succeeds(const std::string& host_port, int timeout_ms);

// The same connection kept open: a connected non-blocking socket, or an empty
// one when the address does not parse or nothing answered within `timeout_ms`.
UniqueFd tcp_connect(const std::string& host_port, int timeout_ms);

}  // namespace korvane
