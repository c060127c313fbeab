#pragma once
// Computing the process-wide application paths at start-up.
#include <optional>
#include <string>

namespace korvane {

// The running executable's absolute path as valid text, from /proc/self/exe,
// else from argv[0] resolved against the file system; nothing when neither works.
std::optional<std::string> own_executable_path(const char* argv0);

// "{home}/Library/Application Support/Korvane", home falling back to "/tmp"
// when it is unset or empty.
std::string application_home_for(const std::optional<std::string>& home);

// Sets APPLICATION_PATH (the executable's own path, empty when it cannot be
// named) and APPLICATION_HOME (not NETWORK_CACHE_PATH).
void init_application_paths(const char* argv0);

}  // namespace korvane
