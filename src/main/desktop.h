#pragma once
// What the tray needs from the Linux desktop. The functions touching GTK run on
// the main thread only; wake_main_loop may be called from any thread.
#include <string>
#include <string_view>

namespace korvane {

// Puts the text on the clipboard of this process and asks a clipboard
// manager, when one runs, to keep it after the process ends.
void copy_to_clipboard(const std::string& text);

// A desktop notification titled "Korvane" with the message as its body.
void notify(const std::string& message);

// The same, offering an action that opens `url` where the notification server
// supports actions.
void notify_with_link(const std::string& message, const std::string& action_label, const std::string& url);

// Opens a web address with the desktop's default handler; false when refused
// or when the address is not a web address.
bool open_url(const std::string& url);

// Only http and https addresses are handed to the desktop: the address comes
// from the network, and other schemes would start arbitrary handlers.
bool is_web_url(std::string_view url);

// Ends the main loop's current wait so a change shows at once.
void wake_main_loop();

// Sends whatever is still queued on the session bus (e.g. the answer to the
// click that asked us to quit).
void flush_session_bus();

}  // namespace korvane
