// A peer's name and body (NUL-separated) as the thread view shows them: the
// text stays UTF-8, carries no control character but its own line breaks (and
// a body's TABs), no bidirectional override, and every line it makes starts
// as a line of the view or as an indented continuation.
#include <cstdint>
#include <string>
#include <string_view>

#include "secure_chat/state/display_text.h"
#include "secure_chat/state/session.h"
#include "support/fuzz_support.h"
#include "util/text.h"

namespace {

bool has_no_override(std::string_view text) {
  for (const char* bad : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u200E", "\u200F",
                          "\u061C", "\u2028", "\u2029", "\u0085"}) {
    if (text.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

bool has_no_control(std::string_view text, bool multi_line) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !(multi_line && (c == '\n' || c == '\t'))) || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat;
  const auto parts = korvane::fuzz::split(korvane::fuzz::as_text(data, size), '\0', 2);
  const std::string name(parts[0]);
  const std::string body(parts.size() > 1 ? parts[1] : std::string_view());

  for (const std::string& shown : {display_line(name), display_name(name)}) {
    KORVANE_FUZZ_CHECK(korvane::is_valid_utf8(shown));
    KORVANE_FUZZ_CHECK(has_no_control(shown, false));
    KORVANE_FUZZ_CHECK(has_no_override(shown));
  }

  for (const bool stranger : {false, true}) {
    const std::string line = state::format_line({"a1b2c3d4e5", name, body, 0, stranger});
    KORVANE_FUZZ_CHECK(korvane::is_valid_utf8(line));
    KORVANE_FUZZ_CHECK(has_no_control(line, true));
    KORVANE_FUZZ_CHECK(has_no_override(line));
    KORVANE_FUZZ_CHECK(line.starts_with("[Jan 01 00:00] ") && line.ends_with("\n"));
    // Only the notice sender's own lines read as "system".
    KORVANE_FUZZ_CHECK(!line.starts_with("[Jan 01 00:00] system: "));
    for (size_t at = line.find('\n'); at + 1 < line.size(); at = line.find('\n', at + 1)) {
      KORVANE_FUZZ_CHECK(std::string_view(line).substr(at + 1).starts_with(kContinuationIndent));
    }
  }
  return 0;
}
