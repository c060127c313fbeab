#pragma once
// The two contents the save-loop program writes in turn, for the saved
// networks and for the contacts file, and the check that a file on disk holds
// exactly one of them. Large enough that a kill often lands inside a write.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure_chat/contacts/contacts.h"
#include "util/json.h"

namespace korvane::test::save_faults {

inline constexpr const char* kNetworkId = "0123456789abcdef";
inline constexpr const char* kKeptId = "fedcba9876543210";

struct NetworkVersion {
  std::string name, settings;
};

// Version 0 or 1 of the one entry the loop keeps replacing.
inline NetworkVersion network_version(int which) {
  const char fill = which == 0 ? 'o' : 'n';
  return {which == 0 ? "old name" : "new name",
          "{\"allowDNS\":true,\"pad\":\"" + std::string(256 * 1024, fill) + "\"}"};
}

// The whole file for version `which`: the replaced entry beside one never touched.
inline Json networks_file(int which) {
  const auto v = network_version(which);
  return Json{{kNetworkId, {{"id", kNetworkId}, {"name", v.name}, {"settings", v.settings}}},
              {kKeptId, {{"id", kKeptId}, {"name", "kept"}, {"settings", "{}"}}}};
}

inline std::vector<secure_chat::contacts::SecureContact> contacts_version(int which, size_t count = 1500) {
  std::vector<secure_chat::contacts::SecureContact> out;
  for (size_t i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%02x%08zx", which, i);
    out.push_back({id, (which == 0 ? "old " : "new ") + std::to_string(i), "10.1.2." + std::to_string(i % 250 + 1),
                   static_cast<uint16_t>(9000 + i), "3f5a9c2e71d04b68", static_cast<int64_t>(1700000000000 + i)});
  }
  return out;
}

// Which version the text is (0 or 1), or nothing when it is neither.
inline std::optional<int> networks_version_of(std::string_view text) {
  const auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  for (int which : {0, 1}) {
    if (*doc == networks_file(which)) return which;
  }
  return std::nullopt;
}

inline std::optional<int> contacts_version_of(std::string_view text) {
  const auto store = secure_chat::contacts::parse_contact_store(text);
  if (!store) return std::nullopt;
  for (int which : {0, 1}) {
    if (store->contacts == contacts_version(which)) return which;
  }
  return std::nullopt;
}

}  // namespace korvane::test::save_faults
