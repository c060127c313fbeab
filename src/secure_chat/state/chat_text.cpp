/*
 * Walks text one UTF-8 character at a time to trim it, lower-case it or check an address.
 * trim_text and lower_text both step with decode_utf8_at and move one byte past anything it
 * refuses, so malformed input still ends the loop. Lower-casing writes its result back through
 * append_utf8, while trimming cuts a piece out of the input unchanged. The only state kept between
 * calls is one locale object, created on first use.
 */
#include "secure_chat/state/chat_text.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <optional>

namespace korvane::secure_chat {

// The caller must pass a `pos` inside `s`, because the first byte is read without a check. A
// refusal does not say how many bytes to skip; the callers here skip one. The bytes E2 80 94 give
// length 3 and code 0x2014.
std::optional<Utf8Char> decode_utf8_at(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which reads all `length` bytes.
  if (pos + length > s.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(pos + i) & 0x3F);
  }
  // `min` is the smallest code that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, length};
}

// Does not check `c`: surrogates and values above 0x10FFFF must be kept out by the caller. 0x2014
// takes the three-byte branch and becomes E2 80 94.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A UTF-8 locale object of its own, so the process-wide locale is never touched.
locale_t utf8_locale() {
  // Built once and kept for the life of the process. If both names fail the result is null, which
  // lower_text tests before using it.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

std::string trim_text(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (!d || !is_white_space(d->code)) break;
    begin += d->length;
  }
  size_t end = begin;  // one past the last non-space character seen
  // Scans forward and moves `end` only past characters that stay, so inner spaces survive: " a b "
  // has begin 1 and end 4, giving "a b". Text of white space alone leaves begin and end equal,
  // giving an empty string.
  for (size_t pos = begin; pos < text.size();) {
    const auto d = decode_utf8_at(text, pos);
    const size_t length = d ? d->length : 1;
    if (!d || !is_white_space(d->code)) end = pos + length;
    pos += length;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  for (size_t pos = 0; pos < text.size();) {
    const auto d = decode_utf8_at(text, pos);
    if (!d) {
      const char c = text[pos];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++pos;
      continue;
    }
    char32_t lower = d->code;
    if (d->code < 0x80) {
      if (lower >= 'A' && lower <= 'Z') lower += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(d->code), loc));
    }
    // The lower-case form may take a different number of bytes than the original, so it is encoded
    // anew while `pos` advances by the original length.
    append_utf8(out, lower);
    pos += d->length;
  }
  return out;
}

std::string address_host(std::string_view address) { return trim_text(address.substr(0, address.find('/'))); }

bool is_ipv4_literal(std::string_view text) {
  int fields = 0;
  size_t pos = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    // Reading stops after a fourth digit, enough for the length test below to refuse the field and
    // few enough that `value` cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos, ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // A lone "0" passes, "01" does not.
    if (digits > 1 && text[pos - digits] == '0') return false;
    ++fields;
    if (fields == 4) return pos == text.size();
    if (pos >= text.size() || text[pos] != '.') return false;
    ++pos;
  }
}

}  // namespace korvane::secure_chat
