#pragma once
// Process-wide paths, set once by start-up before any other thread exists.
#include <string>

namespace korvane {
extern std::string APPLICATION_PATH;
extern std::string APPLICATION_HOME;
extern std::string NETWORK_CACHE_PATH;
extern bool START_ON_LOGIN;
}  // namespace korvane
