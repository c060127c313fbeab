/*
 * Defines the process-wide variables, with login start off until set.
 */
#include "util/app_paths.h"

namespace korvane {
std::string APPLICATION_PATH;
std::string APPLICATION_HOME;
std::string NETWORK_CACHE_PATH;
bool START_ON_LOGIN = false;
}  // namespace korvane
