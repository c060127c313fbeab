// Reading an image file (PNG, JPEG, BMP, GIF and what else the image loader
// knows) and finding the QR symbol in it.
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "secure_chat/qr/contact_qr.h"

namespace korvane::secure_chat::qr {

namespace {

// Larger pictures are refused before decoding, so a hostile file cannot make
// the window allocate gigabytes.
constexpr int64_t kMaxPixels = 40'000'000;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

std::string failure_name(const ZXing::Error& error) {
  std::string name;
  switch (error.type()) {
    case ZXing::Error::Format: name = "FormatError"; break;
    case ZXing::Error::Checksum: name = "ChecksumError"; break;
    case ZXing::Error::Unsupported: name = "Unsupported"; break;
    default: name = "Error"; break;
  }
  if (!error.msg().empty()) name += " (" + error.msg() + ")";
  return name;
}

}  // namespace

Outcome<GreyImage> read_grey_image(const std::string& path) {
  using R = Outcome<GreyImage>;
  int width = 0;
  int height = 0;
  if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) != nullptr &&
      static_cast<int64_t>(width) * height > kMaxPixels) {
    return R::failure("Failed to open image: " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels is too large");
  }
  GError* raw_error = nullptr;
  std::unique_ptr<GdkPixbuf, ObjectUnref> pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &raw_error));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!pixbuf) return R::failure(std::string("Failed to open image: ") + (error ? error->message : "unknown error"));

  GdkPixbuf* p = pixbuf.get();
  const int w = gdk_pixbuf_get_width(p);
  const int h = gdk_pixbuf_get_height(p);
  const int channels = gdk_pixbuf_get_n_channels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  const bool alpha = gdk_pixbuf_get_has_alpha(p);
  if (gdk_pixbuf_get_bits_per_sample(p) != 8 || channels < 3 || static_cast<int64_t>(w) * h > kMaxPixels) {
    return R::failure("Failed to open image: unsupported pixel layout");
  }
  const guint8* pixels = gdk_pixbuf_read_pixels(p);
  GreyImage grey{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  for (int y = 0; y < h; ++y) {
    const guint8* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guint8* px = row + static_cast<size_t>(x) * channels;
      // Luma, with transparent parts laid on white.
      unsigned luma = (299u * px[0] + 587u * px[1] + 114u * px[2] + 500u) / 1000u;
      if (alpha) luma = (luma * px[3] + 255u * (255u - px[3]) + 127u) / 255u;
      grey.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(luma);
    }
  }
  return R::success(std::move(grey));
}

Outcome<std::string> decode_qr(const GreyImage& image) {
  using R = Outcome<std::string>;
  if (image.width <= 0 || image.height <= 0) return R::failure("No QR code found in image");
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  hints.setReturnErrors(true);  // a symbol that is found but unreadable is told apart from none
  const ZXing::ImageView view(image.pixels.data(), image.width, image.height, ZXing::ImageFormat::Lum);
  ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid() && !result.error()) {
    // The general detector gives up silently on a symbol it cannot read; the
    // reader for a clean, upright code (like the ones this program draws) says why.
    hints.setIsPure(true);
    ZXing::Result pure = ZXing::ReadBarcode(view, hints);
    if (pure.isValid() || pure.error()) result = std::move(pure);
  }
  if (result.error()) return R::failure("Failed to decode QR: " + failure_name(result.error()));
  if (!result.isValid()) return R::failure("No QR code found in image");
  const auto& bytes = result.bytes();
  return R::success(std::string(bytes.begin(), bytes.end()));
}

}  // namespace korvane::secure_chat::qr
