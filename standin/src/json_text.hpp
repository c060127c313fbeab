#pragma once
// Compact JSON text that is always valid UTF-8: a text taken from a request
// (a percent-decoded query, say) may hold any bytes, and a strict dump would
// throw on them.
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace standin
