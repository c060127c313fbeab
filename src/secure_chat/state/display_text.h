#pragma once
// Peer and card text made safe to show. Texts are stored as they arrived and
// cleaned only on their way to a widget, so that no name, address or message
// can blank a view, hide itself, reorder the text around it or start a line
// of its own.
//
// Every function: bytes that are not UTF-8 and control characters become
// U+FFFD; bidirectional controls (U+202A-202E, U+2066-2069, U+200E, U+200F,
// U+061C) are removed; a line holding right-to-left letters is isolated in
// U+2068 ... U+2069 so it cannot pull the text beside it into its direction.
// Ordinary text comes out unchanged.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::secure_chat {

// What starts every continuation line of a multi-line message body.
inline constexpr std::string_view kContinuationIndent = "    ";
// Names are cut to this many characters, followed by "…".
inline constexpr size_t kMaxShownNameChars = 64;

// One line: line breaks count as control characters.
std::string display_line(std::string_view text);

// A name, contact field or selector item: display_line, cut to
// kMaxShownNameChars characters.
std::string display_name(std::string_view text);

// A message body: every line break (LF, CR, CR LF, U+2028, U+2029) starts a
// new line that begins with kContinuationIndent; a TAB is kept.
std::string display_body(std::string_view text);

// A message body in a few words, as a notification shows it: its first line,
// cleaned as display_line, cut to kMaxPreviewChars characters, and "…" when
// more lines follow.
inline constexpr size_t kMaxPreviewChars = 200;
std::string display_preview(std::string_view text);

// True when the text would read as `word` (lower-case ASCII) once shown:
// ASCII case, white space around it and invisible characters anywhere are
// ignored ("  SYS\u200Btem ").
bool reads_as(std::string_view text, std::string_view word);

}  // namespace korvane::secure_chat
