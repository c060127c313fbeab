/*
 * Turns cached answers into typed values for callers. Elements of the wrong shape are skipped
 * instead of failing the whole list, and the network lists come back as copies sorted by id. The
 * element hashes are the exception: they are lent out by pointer and keep the cached order, so
 * their positions need not match the sorted lists.
 */
#include <algorithm>

#include "serviceclient/service_client.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace korvane {

std::vector<std::pair<std::string, Json>> ServiceClient::networks() const {
  std::vector<std::pair<std::string, Json>> out;
  with({"network"}, [&out](const Json& list) {
    if (!list.is_array()) return;
    for (const auto& element : list) {
      if (!element.is_object()) continue;
      const auto id = element.find("id");
      if (id == element.end() || !id->is_string()) continue;
      out.emplace_back(id->get<std::string>(), element);
    }
  });
  // Networks with equal ids are all kept, in their cached order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

const std::vector<uint64_t>* ServiceClient::element_hashes(const std::string& path) const {
  const auto hashes = array_element_hashes.find(path);
  const auto cached = cache.find(path);
  // Hashes pair with elements by position, so 3 hashes beside an array of 4 give nullptr. The
  // pointer leads into this client's own map, so it must not outlive the client or a change to
  // that entry.
  if (hashes == array_element_hashes.end() || cached == cache.end() || !cached->is_array() ||
      cached->size() != hashes->second.size()) {
    return nullptr;
  }
  return &hashes->second;
}

std::string ServiceClient::self_address() const { return PeerId(get_str({"status", "address"})).str(); }

std::vector<SsoNetwork> ServiceClient::sso_auth_needed_networks() const {
  std::vector<SsoNetwork> out;
  with({"network"}, [&out](const Json& list) {
    if (!list.is_array()) return;
    for (const auto& element : list) {
      if (!element.is_object()) continue;
      const auto sso = element.find("ssoEnabled");
      // Only a real boolean true counts; 1 or "true" does not.
      const bool enabled = sso != element.end() && sso->is_boolean() && sso->get<bool>();
      // Looked at in place: in a long list few networks wait for a sign-on.
      const Json* status = member(element, "status");
      if (!enabled || !status || !status->is_string() ||
          status->get_ref<const std::string&>() != "AUTHENTICATION_REQUIRED") {
        continue;
      }
      SsoNetwork network{string_member(element, "id"), string_member(element, "authenticationURL"),
                         "AUTHENTICATION_REQUIRED"};
      // A network with an empty sign-on address is left out, even though its status asks for one.
      if (!network.url.empty()) out.push_back(std::move(network));
    }
  });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace korvane
