#pragma once
#include <string>
#include <string_view>

namespace korvane {

// The About box's text: this program's version on its second line, the
// service's (as the service reported it, or "???" when unknown) on its fourth.
std::string about_text(std::string_view ui_version, std::string_view service_version);

}  // namespace korvane
