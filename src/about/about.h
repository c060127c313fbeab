#pragma once
#include <string>
namespace korvane {
// The About box, given the service's version; ends the process itself.
void about_main(const std::string& version);
}  // namespace korvane
