#pragma once
// What the tray and the chat window need from the Linux desktop: clipboard,
// notifications, opening web addresses, waking the main loop and quitting on
// signals. The GTK
// implementation (desktop_gtk.cpp) serves the application; the unit tests link
// a recording stand-in instead. Every call returns at once: whatever waits on
// another program (notification server, URL handler) finishes later on the
// main loop. Call them on the main thread, except wake_main_loop.
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

// Puts the text on the clipboard. It never waits for a clipboard manager or a
// helper program. `done` (may be empty) runs on the main loop once it is known
// whether the text is on the clipboard; the caller then tells the user.
// On X11 the copy is owned by this process and succeeds at once; in a Wayland
// session a window-less process cannot set the clipboard itself, so the text
// goes to the `wl-copy` program on its standard input, and the copy fails
// when that program is missing or fails.
void copy_to_clipboard(const std::string& text, std::function<void(bool copied)> done = {});

// The notice for a copy that did not reach the clipboard: the text to copy by
// hand follows it.
std::string copy_failed_message(const std::string& text);

// Brings this process's open windows to the front (a second start of a window
// that already runs).
void present_own_windows();

// A desktop notification titled "Korvane" with the message as its body.
void notify(const std::string& message);

// The same, offering an action labelled `action_label`; `on_action` runs on the
// main loop when the user picks it (servers without actions never offer it).
void notify_with_action(const std::string& message, const std::string& action_label, std::function<void()> on_action);

// A notification about one conversation, titled `summary`. Notices with the
// same `tag` update one notification instead of stacking up; `on_open` (may
// be empty) runs on the main loop when the user clicks the notification.
struct ConversationNotice {
  std::string tag, summary, body;
  std::function<void()> on_open;
};
void notify_conversation(ConversationNotice notice);

// Withdraws the notification of `tag` (its conversation has been read): the
// server is asked to close it, once its id is known if its call is still
// out; one not sent yet never is. A later notice of the tag opens a new one.
void withdraw_conversation_notice(const std::string& tag);

// While a notification's action runs: the token the notification server gave
// with the click, which lets a window come to the front on a desktop that
// keeps programs from stealing the focus. Empty otherwise.
const std::string& notice_activation_token();

// Opens a web address with the desktop's default handler. `on_failure` runs on
// the main loop when the address is refused or no handler could be started.
void open_url(const std::string& url, std::function<void()> on_failure);

// Ends the main loop's current wait so a change shows at once. Any thread.
void wake_main_loop();

// Sends whatever is still queued on the session bus (e.g. the answer to the
// click that asked us to quit).
void flush_session_bus();

// Runs `handler` on the main loop when SIGTERM, SIGINT or SIGHUP arrives.
void on_quit_signals(std::function<void()> handler);

// Only http and https addresses are handed to the desktop: the address comes
// from the network, and other schemes would start arbitrary handlers.
bool is_web_url(std::string_view url);

// The text with &, < and > written as entities, for notification servers that
// read bodies as markup.
std::string escape_markup(std::string_view text);

}  // namespace korvane
