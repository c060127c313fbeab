#include <algorithm>
#include <sys/stat.h>

#include "serviceclient/internal.h"
#include "util/json.h"
#include "util/app_paths.h"
#include "util/files.h"

namespace korvane {

namespace {

constexpr size_t NETWORK_ID_LENGTH = 16;

}  // namespace

std::vector<SavedNetwork> ServiceClient::saved_networks() const {
  std::vector<SavedNetwork> out;
  if (!saved_network_map.is_object()) return out;
  for (const auto& [key, entry] : saved_network_map.items()) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().size() != NETWORK_ID_LENGTH) {
      continue;
    }
    out.push_back({id->get<std::string>(), string_member(entry, "name"), string_member(entry, "settings")});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

namespace {

// The whole map, written through a temporary file so that a crash never leaves
// a truncated list; invalid UTF-8 from a caller is replaced rather than thrown on.
// False when the file could not be written (the old one then stays as it was).
bool store_saved_networks(detail::ClientState& client) {
  const Json& map = client.saved_network_map;
  if (NETWORK_CACHE_PATH.empty()) return true;
  // An unreadable file read as empty; keep it under another name rather than
  // overwrite every network it may still hold.
  if (client.saved_file_unreadable) {
    struct stat st {};
    if (!set_aside_file(NETWORK_CACHE_PATH) && ::lstat(NETWORK_CACHE_PATH.c_str(), &st) == 0) return false;
    client.saved_file_unreadable = false;
  }
  const std::string text = map.dump(-1, ' ', false, Json::error_handler_t::replace);
  return write_file_atomic(NETWORK_CACHE_PATH, text, 0644);
}

}  // namespace

bool ServiceClient::remember_network(const std::string& id, const std::string& name, const std::string& settings) {
  if (!saved_network_map.is_object()) saved_network_map = Json::object();
  saved_network_map[id] = Json{{"id", id}, {"name", name}, {"settings", settings}};
  cache["saved_networks"] = saved_network_map;
  const bool stored = store_saved_networks(*this);
  raise_dirty();
  return stored;
}

bool ServiceClient::forget_network(const std::string& id) {
  if (saved_network_map.is_object()) saved_network_map.erase(id);
  cache["saved_networks"] = saved_network_map;
  const bool stored = store_saved_networks(*this);
  raise_dirty();
  return stored;
}

}  // namespace korvane
