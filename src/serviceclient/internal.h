#pragma once
// Pieces shared by the client's source files; not part of the public interface.
#include <cstdint>
#include <optional>
#include <string>

#include "serviceclient/service_client.h"

namespace korvane::detail {

enum class HttpMethod { Get, Post, Delete };

// One request with the auth header and the 2000 ms overall limit, reduced to
// (status, body): status 0 when no answer came or the body is not valid text;
// the body is left empty for statuses of 400 and above.
RequestResult perform_request(HttpMethod method, const std::string& url, const std::string& token,
                              const std::string& body);

inline constexpr int PROBE_TIMEOUT_MS = 1200;

// Paths of the service's files.
std::string service_file(const char* name);

// The service's "local.conf" as JSON, when it is readable text and parses.
std::optional<Json> read_local_conf();

// A non-negative JSON integer's low 16 bits; anything else is absent.
std::optional<uint16_t> json_port(const Json& value);

// Decimal 0..65535 after trimming, else nothing.
std::optional<uint16_t> parse_port_text(const std::string& text);

// Runs the elevated token copy and waits for it; an error text when it could not run.
std::optional<std::string> run_elevated_copy(const std::string& home);

// The per-user directory for a home directory.
std::string per_user_dir(const std::string& home);

// Reading the per-user token copy (after creating the directory and locking it
// down to 0700) and writing it (whole, mode 0600). As root, both act with the
// identity of the directory's owner, and only on a real directory that already
// exists: root creates nothing in a user's home.
std::optional<std::string> read_user_token_copy(const std::string& home);
void write_user_token_copy(const std::string& home, const std::string& token);

}  // namespace korvane::detail
