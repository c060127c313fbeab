// The service's "local.conf" and the hub discovery built on it: host and port
// from the file, the cached status's settings, and the offline hint. Input:
// the file's bytes, then NUL and a "/status" answer for the cache.
#include <cstdint>
#include <string>

#include "serviceclient/internal.h"
#include "support/fuzz_support.h"
#include "util/app_paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::fuzz::scratch_dir();
  korvane::NETWORK_CACHE_PATH.clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0', 2);
  fuzz::write_bytes(fuzz::scratch_dir() + "/service/local.conf", parts[0]);

  // No token and no address: every request is refused before any connection.
  ServiceClient client({});
  if (parts.size() > 1) {
    if (auto status = parse_json(parts[1])) detail::state_of(client).cache["status"] = std::move(*status);
  }
  if (const auto host = client.webhub_host_from_local_conf()) KORVANE_FUZZ_CHECK(!host->empty());
  (void)client.webhub_port_from_local_conf();
  KORVANE_FUZZ_CHECK(!client.webhub_host().empty());
  (void)client.webhub_port();
  (void)client.offline_hint();

  // The service's other small files share the readers' rules.
  const std::string text(parts[0]);
  (void)detail::parse_port_text(text);
  if (const auto token = detail::token_from_text(text)) KORVANE_FUZZ_CHECK(!token->empty());
  return 0;
}
