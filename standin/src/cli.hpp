// Command line of korvane-standin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace standin {

struct Options {
  std::string home;
  std::uint16_t port = 9993;
  std::uint16_t webhub_port = 9994;
  std::optional<std::string> scenario;
  std::string request_log;  // empty: none
  unsigned hub_ping_seconds = 150;
  bool help = false;
  bool print_demo = false;
};

// home_env: the value of KORVANE_SERVICE_HOME, when set.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& home_env);
std::string help_text();

}  // namespace standin
