// Records what the tray asks of the desktop. A failing open reports back at
// once, as a handler that cannot start would on the main loop.
#include "desktop_fake.h"

#include "main/desktop.h"

namespace korvane {

namespace test {
DesktopRecord& desktop() {
  static DesktopRecord record;
  return record;
}
void reset_desktop() { desktop() = DesktopRecord{}; }
}  // namespace test

void copy_to_clipboard(const std::string& text, std::function<void(bool)> done) {
  test::desktop().copies.push_back(text);
  if (done) done(!test::desktop().fail_copy);
}

void present_own_windows() {}

void notify(const std::string& message) { test::desktop().notices.push_back({message, {}, {}}); }

void notify_with_action(const std::string& message, const std::string& action_label, std::function<void()> on_action) {
  test::desktop().notices.push_back({message, action_label, std::move(on_action)});
}

void open_url(const std::string& url, std::function<void()> on_failure) {
  test::desktop().opened.push_back(url);
  if ((test::desktop().fail_open || !is_web_url(url)) && on_failure) on_failure();
}

void wake_main_loop() { ++test::desktop().wakes; }
void flush_session_bus() {}
void on_quit_signals(std::function<void()>) {}

}  // namespace korvane
