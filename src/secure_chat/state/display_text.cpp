#include "secure_chat/state/display_text.h"

#include "secure_chat/state/chat_text.h"

namespace korvane::secure_chat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kFirstStrongIsolate = 0x2068;
constexpr char32_t kPopDirectionalIsolate = 0x2069;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Characters that separate lines in a text view, beyond the C0 controls.
bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo,
// Samaritan, Mandaic and their presentation forms; the historic ones above).
bool is_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Characters that show nothing: soft hyphen, joiners, variation selectors,
// word joiners, the byte order mark and the tag characters among them.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF) || c == 0x061C;
}

bool is_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Cleans one line of `text` from `pos` and stops after a line break when
// `stop_at_break` (leaving `pos` past it), else at the end. At most
// `max_chars` characters are written; a longer line ends in "…".
struct LineCleaner {
  std::string_view text;
  size_t pos = 0;
  bool stop_at_break = false;
  bool keep_tab = false;
  size_t max_chars = static_cast<size_t>(-1);

  // True when a line break ended the line.
  bool clean_into(std::string& out) {
    const size_t line_start = out.size();
    bool right_to_left = false;
    size_t chars = 0;
    bool cut = false;
    while (pos < text.size()) {
      // Runs of printable ASCII, the usual text, are copied whole.
      size_t run = pos;
      while (!cut && run < text.size() && run - pos < max_chars - chars && is_printable_ascii(text[run])) ++run;
      if (run > pos) {
        out.append(text.substr(pos, run - pos));
        chars += run - pos;
        pos = run;
        continue;
      }
      const auto d = decode_utf8_at(text, pos);
      const char32_t c = d ? d->code : kReplacement;
      const size_t start = pos;
      pos += d ? d->length : 1;
      if (stop_at_break && (c == '\n' || c == '\r' || is_line_separator(c))) {
        if (c == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        finish(out, line_start, right_to_left, cut);
        return true;
      }
      if (is_bidi_control(c) || cut) continue;
      if (chars == max_chars) {
        cut = true;
        continue;
      }
      ++chars;
      right_to_left = right_to_left || is_right_to_left(c);
      if (!d || ((is_control(c) || is_line_separator(c)) && !(keep_tab && c == '\t'))) {
        append_utf8(out, kReplacement);
      } else {
        out.append(text.substr(start, d->length));
      }
    }
    finish(out, line_start, right_to_left, cut);
    return false;
  }

  static void finish(std::string& out, size_t line_start, bool right_to_left, bool cut) {
    if (cut) out += "\u2026";
    if (!right_to_left) return;
    std::string isolate;
    append_utf8(isolate, kFirstStrongIsolate);
    out.insert(line_start, isolate);
    append_utf8(out, kPopDirectionalIsolate);
  }
};

}  // namespace

std::string display_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  LineCleaner{text}.clean_into(out);
  return out;
}

std::string display_name(std::string_view text) {
  std::string out;
  LineCleaner cleaner{text};
  cleaner.max_chars = kMaxShownNameChars;
  cleaner.clean_into(out);
  return out;
}

std::string display_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  LineCleaner cleaner{text, 0, true, true};
  while (cleaner.clean_into(out)) {
    out += '\n';
    out += kContinuationIndent;
  }
  return out;
}

std::string display_preview(std::string_view text) {
  std::string out;
  LineCleaner cleaner{text, 0, true, false};
  cleaner.max_chars = kMaxPreviewChars;
  if (cleaner.clean_into(out) && cleaner.pos < text.size()) out += " \u2026";
  return out;
}

bool reads_as(std::string_view text, std::string_view word) {
  size_t matched = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto d = decode_utf8_at(text, pos);
    if (!d) return false;
    pos += d->length;
    if (is_invisible(d->code)) continue;
    if (is_space(d->code)) {
      if (matched == 0 || matched == word.size()) continue;  // around the word, not inside it
      return false;
    }
    char32_t c = d->code;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (matched == word.size() || c != static_cast<unsigned char>(word[matched])) return false;
    ++matched;
  }
  return matched == word.size();
}

}  // namespace korvane::secure_chat
