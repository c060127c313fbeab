#pragma once
// Small text helpers shared by every layer.
#include <string>
#include <string_view>

namespace korvane {

// Removes surrounding ASCII white space (space, TAB, CR, LF, VT, FF).
std::string trim(std::string_view text);

// Lower-cases ASCII letters only; other bytes are kept as they are.
std::string to_lower_ascii(std::string_view text);

bool equals_ignore_case_ascii(std::string_view a, std::string_view b);

// True when the bytes form well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// For a URL query value or path segment: every byte except ASCII letters,
// digits and "-._~" becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Every `byte` of `text` replaced by `with`.
std::string replace_byte(std::string_view text, char byte, std::string_view with);

}  // namespace korvane
