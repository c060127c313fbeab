#pragma once
// The desktop as the unit tests see it: every call recorded, URL opening
// succeeding or failing on request. Linked instead of the GTK implementation.
#include <functional>
#include <string>
#include <vector>

namespace korvane::test {

struct RecordedNotice {
  std::string message, action_label;
  std::function<void()> on_action;  // empty for a plain notice
};

struct DesktopRecord {
  std::vector<std::string> copies;
  std::vector<RecordedNotice> notices;
  std::vector<std::string> opened;  // every address asked for, opened or not
  bool fail_open = false;           // the next opens fail
  bool fail_copy = false;           // the next copies report failure
  int wakes = 0;
};

// The record of this process; cleared by reset_desktop().
DesktopRecord& desktop();
void reset_desktop();

}  // namespace korvane::test
