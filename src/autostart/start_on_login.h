#pragma once
// Start at login through an XDG autostart entry.
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// "$XDG_CONFIG_HOME/autostart", else "$HOME/.config/autostart"; nothing when
// neither variable gives an absolute path.
std::optional<std::string> autostart_dir();

// The system-wide autostart directories, most important first: "autostart"
// under each absolute entry of $XDG_CONFIG_DIRS, "/etc/xdg/autostart" when the
// variable is unset or empty.
std::vector<std::string> system_autostart_dirs();

// True when the autostart entry text is enabled: not Hidden=true and not
// X-GNOME-Autostart-enabled=false in its [Desktop Entry] group.
bool autostart_entry_enabled(const std::string& content);

// The Name value of the [Desktop Entry] group, empty when absent.
std::string autostart_entry_name(const std::string& content);

// The program path as one Exec= argument: quoted, escaped, then string-escaped.
std::string desktop_exec_quote(const std::string& path);

// The entry that switches off a system-wide entry of the same file name.
std::string hidden_autostart_entry(const std::string& name);

// The entry this program writes to start `path` at login.
std::string autostart_entry_for(const std::string& path);

// Sets and returns START_ON_LOGIN: whether an entry the session starts is
// enabled and has "korvane" (ignoring ASCII case) in its file name or Name. Of
// entries with the same file name, the user's own hides the system-wide ones.
bool refresh_mac_start_on_login();

// Switches start at login off (removing every such entry of the user's, and
// hiding system-wide ones with a Hidden=true entry of the user's) or on
// (writing ours), checks, and tries once more when the state did not change.
void toggle_start_on_login();

}  // namespace korvane
