// The files the service leaves in its directory for the app to find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace standin {

// Creates the directory when missing. Returns an error text on failure.
std::optional<std::string> ensure_directory(const std::string& dir);

// The token kept in "authtoken.secret", made on first start (mode 0600).
struct TokenResult {
  std::string token;
  std::string error;  // non-empty on failure
};
TokenResult load_or_create_token(const std::string& dir);

// Replaces "korvane.port" atomically so readers never see half a number.
std::optional<std::string> write_port_file(const std::string& dir, std::uint16_t port);

// Writes "local.conf" anew, so it never names a port of an earlier run.
std::optional<std::string> write_local_conf(const std::string& dir, std::uint16_t webhub_port,
                                            const std::optional<std::string>& webhub_bind);

// Random lower-case hex text from the kernel's generator; empty on failure.
std::string random_hex(std::size_t length);

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace standin
