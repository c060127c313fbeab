#include <string_view>
#include <variant>
#include <vector>

#include "serviceclient/service_client.h"

namespace korvane {

namespace {

// Members whose values change without any visible effect.
bool is_skipped_member(const std::string& key) { return key == "clock" || key == "netconfRevision"; }

uint64_t feed(uint64_t crc, std::string_view bytes) { return crc64(crc, bytes.data(), bytes.size()); }

// Work items of the walk: a value still to hash, or an object key to feed.
using Item = std::variant<const Json*, const std::string*>;

}  // namespace

// Iterative so that a deeply nested answer cannot exhaust the stack.
uint64_t hash_result(const Json& value, uint64_t crc) {
  std::vector<Item> todo{&value};
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    if (const auto* key = std::get_if<const std::string*>(&item)) {
      crc = feed(crc, **key);
      continue;
    }
    const Json& v = *std::get<const Json*>(item);
    const unsigned char zero = 0;
    crc = crc64(crc, &zero, 1);
    switch (v.type()) {
      case Json::value_t::boolean: {
        const unsigned char b = v.get<bool>() ? 1 : 0;
        crc = crc64(crc, &b, 1);
        break;
      }
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        crc = feed(crc, v.dump());
        break;
      case Json::value_t::string:
        crc = feed(crc, v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        for (auto it = v.rbegin(); it != v.rend(); ++it) todo.emplace_back(&*it);
        break;
      case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          if (!is_skipped_member(it->first)) todo.emplace_back(&it->second);
          todo.emplace_back(&it->first);
        }
        break;
      }
      default:  // null, binary, discarded: the kind byte only
        break;
    }
  }
  return crc;
}

}  // namespace korvane
