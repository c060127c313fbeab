// The join dialog's output as the tray reads it: the network ID after the
// first "!!!JOIN", and the request path built from it.
#include <cstdint>
#include <string>

#include "main/tray_actions.h"
#include "support/fuzz_support.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  const std::string output = decode_utf8_lossy(fuzz::as_text(data, size));
  const auto id = parse_join_output(output);
  if (!id) return 0;
  KORVANE_FUZZ_CHECK(is_valid_utf8(*id));
  KORVANE_FUZZ_CHECK(output.find("!!!JOIN" + *id) != std::string::npos);
  // Whatever the ID holds, it stays one path segment.
  const std::string path = network_path(*id);
  KORVANE_FUZZ_CHECK(path.rfind("network/", 0) == 0);
  KORVANE_FUZZ_CHECK(path.find('/', 8) == std::string::npos);
  return 0;
}
