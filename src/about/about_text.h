#pragma once
#include <string>
#include <string_view>

namespace korvane {

// The About box's text for the service version shown on its second line.
std::string about_text(std::string_view version);

}  // namespace korvane
