// The older network list (binary or XML property list) as the one-time import
// reads it, and the JSON it writes from what was found.
#include <cstdint>
#include <string>

#include "main/netinfo_import.h"
#include "support/fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(korvane::fuzz::as_text(data, size));
  const korvane::NetworkNames names = korvane::parse_network_info(bytes);
  // What the import writes must read back as one entry per network found.
  const auto written = korvane::parse_json(korvane::network_names_json(names));
  KORVANE_FUZZ_CHECK(written && written->is_object() && written->size() == names.size());
  for (const auto& [id, name] : names) {
    KORVANE_FUZZ_CHECK(id.size() == 16);
    KORVANE_FUZZ_CHECK(korvane::string_member((*written)[id], "id") == id);
  }
  return 0;
}
