#pragma once
// The callables behind the menu entries. They only queue requests on the
// client (the polling thread sends them) or start child windows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/tray_context.h"
#include "tray/tray_menu_item.h"
#include "util/text.h"

namespace korvane {

using Action = TrayMenuItem::Callback;

// "network/{id}" with the ID encoded as one path segment.
std::string network_path(const std::string& id);
// "{ \"key\": true }" / "{ \"key\": false }"
std::string setting_body(std::string_view key, bool value);

// Opens the address in the browser; when that fails, tells the user and puts
// the address on the clipboard.
void open_url_or_tell(const std::string& url);

Action copy_action(std::string text, std::optional<std::string> notice);
Action browser_action(std::string url);
Action setting_action(std::shared_ptr<SharedClient> client, std::string id, std::string key, bool value);
Action disconnect_action(std::shared_ptr<SharedClient> client, std::string id, std::string name, std::string settings);
Action reconnect_action(std::shared_ptr<SharedClient> client, std::string id, std::string settings);
Action forget_action(std::shared_ptr<SharedClient> client, std::string id);
Action join_action(const TrayContext& ctx);
Action child_window_action(std::shared_ptr<ChildSlot> slot, std::vector<std::string> args);
Action start_on_login_action(DirtyFlag dirty);
Action quit_action(AtomicFlag quit_requested);

// The network ID of the join dialog's output: the 16 characters after the
// first "!!!JOIN", or nothing.
std::optional<std::string> parse_join_output(std::string_view output);
// What the join-waiting thread does with the dialog's output (nothing when the
// dialog could not be started).
void finish_join(const TrayContext& ctx, const std::optional<std::string>& output);

}  // namespace korvane
