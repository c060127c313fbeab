// "/status", "/network" and "/peer" answers as the polling thread takes them:
// into the cache with change detection (hash_result), then the views and the
// tray menu built from them. Input: the three answer bodies separated by NUL.
#include <cstdint>
#include <string>

#include "main/tray_menu.h"
#include "main/tray_notices.h"
#include "serviceclient/internal.h"
#include "support/fuzz_support.h"
#include "util/app_paths.h"
#include "util/text.h"

namespace {

using namespace korvane;

void walk(const std::vector<TrayMenuItem>& items, size_t& count) {
  for (const auto& item : items) {
    ++count;
    if (const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value)) walk(s->children, count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::fuzz::scratch_dir();
  NETWORK_CACHE_PATH.clear();  // no saved-networks file
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 3);
  const std::vector<std::string> endpoints{"status", "network", "peer"};
  auto shared = std::make_shared<SharedClient>(endpoints);
  ServiceClient& client = detail::ClientInternals::client_of(*shared);
  detail::state_of(client).port = 9993;
  detail::state_of(client).auth_token_field = "token";
  detail::state_of(client).base_url = "http://127.0.0.1:9993";

  // The transport hands over only valid text; anything else is "no answer".
  std::vector<RequestResult> results;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const std::string body(i < parts.size() ? parts[i] : std::string_view{});
    results.push_back(is_valid_utf8(body) ? RequestResult{200, body} : RequestResult{0, {}});
  }
  const detail::PollJob job = detail::begin_poll(detail::state_of(client));
  detail::finish_poll(detail::state_of(client), job, results);

  // The same answers again are no change.
  const uint64_t raises = detail::state_of(client).dirty_raises;
  detail::finish_poll(detail::state_of(client), job, results);
  KORVANE_FUZZ_CHECK(detail::state_of(client).dirty_raises == raises);

  // An array's elements found without parsing, when each parses alone, are
  // the array's elements.
  for (const RequestResult& r : results) {
    const auto elements = split_json_array(r.body);
    if (!elements) continue;
    Json each = Json::array();
    for (const std::string_view text : *elements) {
      auto element = parse_json(text);
      if (!element) break;
      each.push_back(std::move(*element));
    }
    if (each.size() == elements->size()) KORVANE_FUZZ_CHECK(parse_json(r.body) == each);
  }

  // A poll that parses only what changed since the last answer caches what a
  // first poll of that answer does. (A path that gets no answer keeps what it
  // had, so only answered paths compare.)
  std::vector<RequestResult> rotated(results.begin() + 1, results.end());
  rotated.push_back(results.front());
  auto fresh = std::make_shared<SharedClient>(endpoints);
  detail::ClientState& fresh_state = detail::state_of(detail::ClientInternals::client_of(*fresh));
  fresh_state.port = 9993;
  fresh_state.auth_token_field = "token";
  detail::finish_poll(fresh_state, job, rotated);
  const detail::PollJob next = detail::begin_poll(detail::state_of(client));
  detail::finish_poll(detail::state_of(client), next, rotated);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (rotated[i].status != 200) continue;
    const std::string& path = endpoints[i];
    KORVANE_FUZZ_CHECK(hash_result(detail::state_of(client).cache[path], 0) == hash_result(fresh_state.cache[path], 0));
  }

  (void)client.networks();
  (void)client.self_address();
  (void)client.sso_auth_needed_networks();
  for (const auto& [id, network] : client.networks()) {
    (void)managed_routes(network);
    if (network.is_object() && network.contains("authenticationExpiryTime")) {
      (void)format_auth_expiry(network["authenticationExpiryTime"]);
    }
  }
  const TrayContext ctx = make_tray_context(shared, shared->dirty_flag(), std::make_shared<std::atomic<bool>>(false));
  size_t count = 0;
  walk(build_tray_menu(ctx), count);
  KORVANE_FUZZ_CHECK(count > 0);
  (void)take_sso_notices(ctx);
  return 0;
}
