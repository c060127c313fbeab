#include "util/json.h"

#include <limits>

namespace korvane {

namespace {

// Calls `f(i, c)` for each character of `text` from `from` on that is not
// inside a JSON string (a string's opening quote included), until `f`
// returns false. False when it stopped early.
template <class F>
bool for_each_outside_strings(std::string_view text, size_t from, F f) {
  bool in_string = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (!f(i, c)) return false;
  }
  return true;
}

// Deepest array/object nesting of the text, counted without building anything
// (brackets inside strings do not count). Stops early once over the limit.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  return for_each_outside_strings(text, 0, [&](size_t, char c) {
    if (c == '[' || c == '{') return ++depth <= kMaxJsonDepth;
    if (c == ']' || c == '}') --depth;
    return true;
  });
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_json_space(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::vector<std::string_view>> split_json_array(std::string_view text) {
  text = trim_json_space(text);
  if (text.size() < 2 || text.front() != '[') return std::nullopt;
  std::vector<std::string_view> out;
  int depth = 1;
  size_t start = 1;
  bool whole = false;  // the array closed at the text's last character
  for_each_outside_strings(text, 1, [&](size_t i, char c) {
    if (c == '[' || c == '{') return ++depth <= kMaxJsonDepth;
    if (!((c == ',' && depth == 1) || ((c == ']' || c == '}') && --depth == 0))) return true;
    const std::string_view element = trim_json_space(text.substr(start, i - start));
    const bool closing = c != ',';
    // "[]" has no element; an empty one anywhere else is not JSON.
    if (element.empty() && !(closing && out.empty() && start == 1)) return false;
    if (!element.empty()) out.push_back(element);
    if (closing) {
      whole = c == ']' && i + 1 == text.size();
      return false;
    }
    start = i + 1;
    return true;
  });
  if (!whole) return std::nullopt;
  return out;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<Json> parse_json(std::string_view text) {
  // No JSON text holds a raw NUL; the parser would take one for the end of
  // its input and accept "[]\0junk" as "[]".
  if (text.find('\0') != std::string_view::npos || !nesting_within_limit(text)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string string_member(const Json& object, std::string_view key, std::string fallback) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

bool bool_member(const Json& object, std::string_view key, bool fallback) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::optional<int64_t> int_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* array_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

}  // namespace korvane
