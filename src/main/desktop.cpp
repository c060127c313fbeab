/*
 * Text helpers without state: a filter for web addresses, the message for a failed copy, and
 * escaping for markup.
 */
#include "main/desktop.h"

#include "util/text.h"

namespace korvane {

bool is_web_url(std::string_view url) {
  const std::string lower = to_lower_ascii(url.substr(0, 8));
  const std::string_view l(lower);
  const bool http = l.substr(0, 7) == "http://" && url.size() > 7;
  const bool https = l.substr(0, 8) == "https://" && url.size() > 8;
  if (!http && !https) return false;
  // Control characters never belong in an address handed to another program.
  for (const unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string copy_failed_message(const std::string& text) {
  return "Korvane could not put this on the clipboard; copy it by hand:\n" + text;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass never escapes its own output again: "R&D" becomes "R&amp;D".
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace korvane
