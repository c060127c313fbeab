// "saved_networks.json" as the client reads it at start, written back by a
// change and read again: the saved networks survive unchanged.
#include <cstdint>
#include <filesystem>
#include <string>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/fuzz_support.h"
#include "util/app_paths.h"

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = korvane::fuzz::scratch_dir() + "/saved";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  fuzz::reset_dir(g_dir);
  NETWORK_CACHE_PATH = g_dir + "/saved_networks.json";
  fuzz::write_bytes(NETWORK_CACHE_PATH, fuzz::as_text(data, size));

  ServiceClient first({});
  const bool unreadable = detail::state_of(first).saved_file_unreadable;
  Json map = detail::state_of(first).saved_network_map;
  // A change writes the list: here forgetting one key (which the file may hold).
  const std::string forgotten = "not-a-network-id";
  first.forget_network(forgotten);
  map.erase(forgotten);
  KORVANE_FUZZ_CHECK(detail::state_of(first).saved_network_map == map);

  // What was written reads back as what the client held.
  ServiceClient second({});
  KORVANE_FUZZ_CHECK(!detail::state_of(second).saved_file_unreadable);
  KORVANE_FUZZ_CHECK(second.saved_networks() == first.saved_networks());
  if (!unreadable) KORVANE_FUZZ_CHECK(detail::state_of(second).saved_network_map == map);
  // An unreadable file is kept aside, never lost.
  if (unreadable) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(g_dir)) files += entry.is_regular_file() ? 1 : 0;
    KORVANE_FUZZ_CHECK(files >= 2);
  }
  return 0;
}
