#pragma once
// Parsing JSON that comes from outside the process, and reading its members
// without trusting their types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane {

using Json = nlohmann::json;  // std::map objects: keys always in byte order

// Deeper nesting is refused: printing, hashing and walking a document are
// recursive, and a hostile document must not exhaust the stack.
inline constexpr int kMaxJsonDepth = 200;

// The document, or nothing for invalid JSON or JSON nested deeper than
// kMaxJsonDepth arrays/objects.
std::optional<Json> parse_json(std::string_view text);

// The texts of a top-level array's elements, found without parsing them
// (brackets and commas inside strings do not count); nothing when the text is
// not "[" elements "]" with only JSON whitespace around, or nests deeper than
// kMaxJsonDepth. Each element text still has to be parsed: when every one
// parses, the array parses to those elements.
std::optional<std::vector<std::string_view>> split_json_array(std::string_view text);

// Members of an object; a missing member, a member of another type or a
// non-object gives the fallback (nullptr for the pointer forms).
const Json* member(const Json& object, std::string_view key);  // of any type
std::string string_member(const Json& object, std::string_view key, std::string fallback = {});
bool bool_member(const Json& object, std::string_view key, bool fallback = false);
std::optional<int64_t> int_member(const Json& object, std::string_view key);
const Json* object_member(const Json& object, std::string_view key);
const Json* array_member(const Json& object, std::string_view key);

}  // namespace korvane
