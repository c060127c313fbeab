#include "main/app_paths_init.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "util/app_paths.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace korvane {

namespace {

std::optional<std::string> valid_text(std::string path) {
  if (path.empty() || !is_valid_utf8(path)) return std::nullopt;
  return path;
}

std::optional<std::string> resolve(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
  if (!real) return std::nullopt;
  return valid_text(real.get());
}

}  // namespace

std::optional<std::string> own_executable_path(const char* argv0) {
  if (const auto exe = own_executable_path()) {
    if (auto text = valid_text(*exe)) return text;
  }
  // Without /proc (or with a path that is not valid text) argv[0] is the best
  // remaining guess; resolved, so a login entry never holds a relative path.
  return resolve(argv0);
}

std::string application_home_for(const std::optional<std::string>& home) {
  // An empty HOME would put the directory at the file system's root.
  const std::string base = home && !home->empty() ? *home : "/tmp";
  return base + "/Library/Application Support/Korvane";
}

void init_application_paths(const char* argv0) {
  const auto exe = own_executable_path(argv0);
  // The executable itself, even under a "*.app" directory, as the login
  // entry's Exec= must name a program. Left empty when it can't be named: the
  // login toggle then writes nothing rather than an entry for the wrong program.
  APPLICATION_PATH = exe.value_or("");
  APPLICATION_HOME = application_home_for(env_text("HOME"));
}

}  // namespace korvane
