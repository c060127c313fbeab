// The desktop calls of the tray code, doing nothing: the harnesses only build
// menus and never run their callables.
#include "main/desktop.h"

namespace korvane {

void copy_to_clipboard(const std::string&, std::function<void(bool)>) {}
void notify(const std::string&) {}
void notify_with_action(const std::string&, const std::string&, std::function<void()>) {}
void open_url(const std::string&, std::function<void()>) {}
void wake_main_loop() {}
void flush_session_bus() {}
void on_quit_signals(std::function<void()>) {}

}  // namespace korvane
