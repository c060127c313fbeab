// A QR image file as Scan QR reads it: the bytes through the image reader and
// the decoder, and the card inside.
#include <cstdint>
#include <string>

#include "secure_chat/qr/contact_qr.h"
#include "support/fuzz_support.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = korvane::fuzz::scratch_dir() + "/image";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat::qr;
  korvane::fuzz::write_bytes(g_path, korvane::fuzz::as_text(data, size));
  const auto image = read_grey_image(g_path);
  if (!image) {
    KORVANE_FUZZ_CHECK(!image.error().empty());
    return 0;
  }
  const GreyImage& grey = image.value();
  KORVANE_FUZZ_CHECK(grey.width > 0 && grey.height > 0);
  KORVANE_FUZZ_CHECK(grey.pixels.size() == static_cast<size_t>(grey.width) * static_cast<size_t>(grey.height));
  (void)decode_qr(grey);
  (void)decode_contact_qr_image(g_path);
  return 0;
}
