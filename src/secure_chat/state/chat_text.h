#pragma once
// Text rules shared by the chat's contacts, cards and discovery.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::secure_chat {

// The placeholder for an unknown address (one em dash).
inline constexpr std::string_view kNoAddress = "\u2014";

// One well-formed UTF-8 sequence (no overlong form, no surrogate): the code
// point and its length in bytes.
struct Utf8Char {
  char32_t code;
  size_t length;
};
std::optional<Utf8Char> decode_utf8_at(std::string_view text, size_t pos);
void append_utf8(std::string& out, char32_t code);

// Removes leading and trailing Unicode white space; bytes that are not valid
// UTF-8 are kept as they are.
std::string trim_text(std::string_view text);

// Unicode simple lower-case mapping of UTF-8 text; bytes that are not valid
// UTF-8 are kept (ASCII letters among them lower-cased).
std::string lower_text(std::string_view text);

// The part of an address before its first "/", trimmed ("10.0.0.5/24" -> "10.0.0.5").
std::string address_host(std::string_view address);

// A strict dotted-decimal IPv4 address: four fields 0..255 of at most three
// digits, no leading zeros, nothing before or after.
bool is_ipv4_literal(std::string_view text);

}  // namespace korvane::secure_chat
