#include "main/app_paths_init.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "util/app_paths.h"
#include "util/files.h"
#include "util/text.h"

namespace korvane {

namespace {

bool ends_with_app(const std::string& text) { return text.size() >= 4 && text.ends_with(".app"); }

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

std::string bundle_path_for(const std::string& exe) {
  std::filesystem::path current(exe);
  for (;;) {
    const std::string text = current.string();
    if (ends_with_app(text)) return text;
    const auto parent = current.parent_path();
    if (parent.empty() || parent == current) return exe;
    current = parent;
  }
}

std::optional<std::string> own_executable_path(const char* argv0) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto text = valid_text(exe.string())) return text;
  }
  // Without /proc (or with a path that is not valid text) argv[0] is the best
  // remaining guess; resolved, so a login entry never holds a relative path.
  return resolve(argv0);
}

std::string application_home_for(const std::optional<std::string>& home) {
  return home.value_or("/tmp") + "/Library/Application Support/Korvane";
}

void init_application_paths(const char* argv0) {
  const auto exe = own_executable_path(argv0);
  // Left empty when the executable can't be named: the login toggle then
  // writes nothing instead of an entry that starts the wrong program.
  APPLICATION_PATH = exe ? bundle_path_for(*exe) : std::string();
  APPLICATION_HOME = application_home_for(env_text("HOME"));
}

}  // namespace korvane
