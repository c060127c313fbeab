#pragma once
// Start at login through an XDG autostart entry.
#include <optional>
#include <string>

namespace korvane {

// "$XDG_CONFIG_HOME/autostart", else "$HOME/.config/autostart"; nothing when
// neither variable gives an absolute path.
std::optional<std::string> autostart_dir();

// True when the autostart entry text is enabled: not Hidden=true and not
// X-GNOME-Autostart-enabled=false in its [Desktop Entry] group.
bool autostart_entry_enabled(const std::string& content);

// The Name value of the [Desktop Entry] group, empty when absent.
std::string autostart_entry_name(const std::string& content);

// The program path as one Exec= argument: quoted, escaped, then string-escaped.
std::string desktop_exec_quote(const std::string& path);

// The entry this program writes to start `path` at login.
std::string autostart_entry_for(const std::string& path);

// Sets and returns START_ON_LOGIN: whether an enabled entry whose file name or
// Name contains "korvane" (ignoring ASCII case) exists in the autostart dir.
bool refresh_mac_start_on_login();

// Switches start at login off (removing every such entry) or on (writing ours),
// checks, and tries once more when the state did not change.
void toggle_start_on_login();

}  // namespace korvane
