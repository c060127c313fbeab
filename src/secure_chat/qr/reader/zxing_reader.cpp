// The QR reader module: the barcode library behind the C interface of
// qr_reader.h. Nothing may escape it as an exception.
#include <cstdlib>
#include <cstring>
#include <string>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "secure_chat/qr/reader/qr_reader.h"

namespace {

std::string failure_name(const ZXing::Error& error) {
  std::string name;
  switch (error.type()) {
    case ZXing::Error::Format:
      name = "FormatError";
      break;
    case ZXing::Error::Checksum:
      name = "ChecksumError";
      break;
    case ZXing::Error::Unsupported:
      name = "Unsupported";
      break;
    default:
      name = "Error";
      break;
  }
  if (!error.msg().empty()) name += " (" + error.msg() + ")";
  return name;
}

void set_result(KorvaneQrResult* result, int outcome, const std::string& text) {
  result->outcome = outcome;
  result->text = static_cast<char*>(std::malloc(text.size() + 1));
  if (result->text == nullptr) {
    result->outcome = KORVANE_QR_FAILED;
    result->length = 0;
    return;
  }
  std::memcpy(result->text, text.data(), text.size());
  result->text[text.size()] = '\0';
  result->length = text.size();
}

void read_symbol(const uint8_t* pixels, int width, int height, KorvaneQrResult* result) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  hints.setReturnErrors(true);  // a symbol that is found but unreadable is told apart from none
  const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::Lum);
  ZXing::Result found = ZXing::ReadBarcode(view, hints);
  if (!found.isValid() && !found.error()) {
    // The general detector gives up silently on a symbol it cannot read; the
    // reader for a clean, upright code (like the ones this program draws) says why.
    hints.setIsPure(true);
    ZXing::Result pure = ZXing::ReadBarcode(view, hints);
    if (pure.isValid() || pure.error()) found = std::move(pure);
  }
  if (found.error()) return set_result(result, KORVANE_QR_FAILED, failure_name(found.error()));
  if (!found.isValid()) return set_result(result, KORVANE_QR_NONE, "");
  const auto& bytes = found.bytes();
  set_result(result, KORVANE_QR_READ, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void korvane_qr_read(const uint8_t* pixels, int width, int height,
                                                                       KorvaneQrResult* result) {
  *result = KorvaneQrResult{KORVANE_QR_NONE, nullptr, 0};
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  try {
    read_symbol(pixels, width, height, result);
  } catch (const std::exception& e) {
    set_result(result, KORVANE_QR_FAILED, std::string("Error (") + e.what() + ")");
  } catch (...) {
    set_result(result, KORVANE_QR_FAILED, "Error");
  }
}

extern "C" __attribute__((visibility("default"))) void korvane_qr_free(KorvaneQrResult* result) {
  std::free(result->text);
  *result = KorvaneQrResult{KORVANE_QR_NONE, nullptr, 0};
}
