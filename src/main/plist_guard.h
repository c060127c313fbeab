#pragma once
// Checks property-list bytes before the parser library sees them: the library
// recurses once per nesting level and aborts on some text it builds itself,
// so a hostile file could otherwise end the process.
#include <cstddef>
#include <optional>
#include <string>

namespace korvane {

// Deepest container nesting handed to the parser.
constexpr int PLIST_MAX_NESTING = 512;
// Most nodes a binary list may expand to (shared references are copied).
constexpr size_t PLIST_MAX_NODES = 2'000'000;

// The bytes to hand to the parser, or nothing when they would nest deeper than
// PLIST_MAX_NESTING, expand beyond PLIST_MAX_NODES, hold a reference cycle or an
// object outside the file. NUL characters (in binary lists those of UTF-16
// strings, in XML lists every NUL byte) are replaced by U+FFFD: the library
// aborts on them. Everything else is unchanged.
std::optional<std::string> guard_plist_bytes(std::string bytes);

}  // namespace korvane
