#pragma once
#include <string>
namespace korvane {
// The About box; ends the process itself.
void about_main(const std::string& version);
}
