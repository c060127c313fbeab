#include "autostart/start_on_login.h"

#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include "util/app_paths.h"
#include "util/files.h"
#include "util/text.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

const char* const OUR_ENTRY = "korvane-ui.desktop";

std::optional<std::string> absolute_env(const char* name) {
  auto value = env_text(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

// Key=value pairs of the [Desktop Entry] group only; other groups (actions)
// may repeat the same keys with other meanings.
std::optional<std::string> entry_value(const std::string& content, std::string_view key) {
  bool in_main_group = false;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = trim(std::string_view(content).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(std::string_view(line).substr(0, eq)) == key) return trim(std::string_view(line).substr(eq + 1));
  }
  return std::nullopt;
}

bool mentions_product(std::string_view text) { return to_lower_ascii(text).find("korvane") != std::string::npos; }

// The ".desktop" files of one directory: file name -> path.
std::map<std::string, fs::path> desktop_files(const std::string& dir) {
  std::map<std::string, fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (const auto& item : it) {
    const std::string file = item.path().filename().string();
    if (file.ends_with(".desktop") && is_regular_file(item.path().string())) found.emplace(file, item.path());
  }
  return found;
}

// What the session starts: for each file name, the entry of the first
// directory holding it, the user's own directory before the system ones.
std::map<std::string, fs::path> effective_entries(const std::optional<std::string>& user_dir) {
  std::map<std::string, fs::path> entries;
  if (user_dir) entries = desktop_files(*user_dir);
  for (const auto& dir : system_autostart_dirs()) entries.merge(desktop_files(dir));
  return entries;
}

bool in_system_dir(const std::string& file) {
  for (const auto& dir : system_autostart_dirs()) {
    if (is_regular_file(dir + "/" + file)) return true;
  }
  return false;
}

struct ProductEntry {
  std::string file, name;
};

std::vector<ProductEntry> enabled_product_entries(const std::optional<std::string>& user_dir) {
  std::vector<ProductEntry> found;
  for (const auto& [file, path] : effective_entries(user_dir)) {
    const auto content = read_file(path.string());
    if (!content || !autostart_entry_enabled(*content)) continue;
    const std::string name = autostart_entry_name(*content);
    if (mentions_product(file) || mentions_product(name)) found.push_back({file, name});
  }
  return found;
}

// A system-wide entry cannot be removed by the user; a user entry of the same
// file name with Hidden=true switches it off. Other entries are removed.
void switch_off(const std::string& dir) {
  for (const auto& entry : enabled_product_entries(dir)) {
    const std::string path = dir + "/" + entry.file;
    if (in_system_dir(entry.file)) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      write_file_atomic(path, hidden_autostart_entry(entry.name));
    } else {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
}

void switch_on(const std::string& dir) {
  if (APPLICATION_PATH.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  write_file_atomic(dir + "/" + OUR_ENTRY, autostart_entry_for(APPLICATION_PATH));
}

}  // namespace

std::optional<std::string> autostart_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config + "/autostart";
  if (auto home = absolute_env("HOME")) return *home + "/.config/autostart";
  return std::nullopt;
}

std::vector<std::string> system_autostart_dirs() {
  const std::string dirs = env_text("XDG_CONFIG_DIRS").value_or("");
  if (dirs.empty()) return {"/etc/xdg/autostart"};
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(pos, end - pos);
    if (!dir.empty() && dir.front() == '/') out.push_back(dir + "/autostart");
    pos = end + 1;
  }
  return out;
}

bool autostart_entry_enabled(const std::string& content) {
  return entry_value(content, "Hidden") != "true" && entry_value(content, "X-GNOME-Autostart-enabled") != "false";
}

std::string autostart_entry_name(const std::string& content) { return entry_value(content, "Name").value_or(""); }

std::string desktop_exec_quote(const std::string& path) {
  // Inside a quoted Exec argument `"`, `` ` ``, `$` and `\` take a backslash;
  // "%" would start a field code, so it is doubled.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The whole value is then a string value: backslashes double again, and line
  // breaks are escaped so a path can never add lines (keys) to the entry.
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string hidden_autostart_entry(const std::string& name) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         name +
         "\n"
         "Hidden=true\n";
}

std::string autostart_entry_for(const std::string& path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Korvane UI\n"
         "Exec=" +
         desktop_exec_quote(path) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool refresh_mac_start_on_login() {
  START_ON_LOGIN = !enabled_product_entries(autostart_dir()).empty();
  return START_ON_LOGIN;
}

void toggle_start_on_login() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool was_on = refresh_mac_start_on_login();
    const auto dir = autostart_dir();
    if (!dir) return;
    if (was_on) {
      switch_off(*dir);
    } else {
      switch_on(*dir);
    }
    if (refresh_mac_start_on_login() != was_on) return;
  }
}

}  // namespace korvane
