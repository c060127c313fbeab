// Drawing the card as a QR code and writing it as an 8-bit greyscale PNG.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <png.h>
#include <qrencode.h>

#include "secure_chat/qr/contact_qr.h"
#include "util/app_paths.h"
#include "util/files.h"

namespace korvane::secure_chat::qr {

namespace {

constexpr int kModulePixels = 8;
// The QR standard asks for a blank margin four modules wide, which readers use to find the
// symbol's edge.
constexpr int kQuietModules = 4;

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The encoder reports a text too long for the largest symbol as ERANGE, whose system text speaks
// of numeric results, so it gets its own wording.
std::string encoder_error(int error) {
  if (error == ERANGE) return "QR encoding failed: the card is too long for any QR version";
  return std::string("QR encoding failed: ") + std::strerror(error);
}

}  // namespace

std::string contacts_qr_path() { return APPLICATION_HOME + "/my-secure-chat-qr.png"; }

Outcome<GreyImage> render_qr(std::string_view text) {
  using R = Outcome<GreyImage>;
  const std::string data(text);
  // The encoder takes a C string and would stop at the first NUL, drawing a shortened text without
  // an error.
  if (data.find('\0') != std::string::npos) return R::failure(encoder_error(EINVAL));
  // Cleared so that a value left by an earlier call is not taken for the encoder's reason.
  errno = 0;
  // Version 0: the smallest that holds the text; model 2 symbols only.
  std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return R::failure(encoder_error(errno != 0 ? errno : EINVAL));

  const int modules = code->width;
  // The smallest symbol has 21 modules, giving (21 + 2 * 4) * 8 = 232 pixels a side.
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  // Starts all white, so only dark modules need painting and the margin is already right.
  GreyImage image{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side, 255)};
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // The lowest bit of each byte is the module's colour, 1 for dark; the other bits describe
      // its role in the symbol.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      // Module 0 starts at pixel (0 + 4) * 8 = 32, just inside the margin.
      const int px = (x + kQuietModules) * kModulePixels;
      const int py = (y + kQuietModules) * kModulePixels;
      for (int row = py; row < py + kModulePixels; ++row) {
        std::memset(&image.pixels[static_cast<size_t>(row) * side + px], 0, kModulePixels);
      }
    }
  }
  return R::success(std::move(image));
}

// Runs libpng twice over the same pixels, first to learn the size and then to fill a buffer of
// that size. The row stride of 0 means rows without padding, as GreyImage holds them.
Outcome<std::string> encode_png(const GreyImage& image) {
  using R = Outcome<std::string>;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr)) {
    // Copied before the image is freed, as the message lives inside png.
    const std::string message = png.message;
    png_image_free(&png);
    return R::failure(message);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    return R::failure(message);
  }
  bytes.resize(size);
  return R::success(std::move(bytes));
}

Outcome<std::string> generate_contact_qr(std::string_view peer_id, std::string_view name, std::string_view ip,
                                         uint16_t port, std::string_view network_id, std::string_view key) {
  using R = Outcome<std::string>;
  std::string text;
  try {
    // Compact output keeps the symbol small. dump throws on text that is not valid UTF-8, which
    // becomes a failure here.
    text = build_contact_payload(peer_id, name, ip, port, network_id, key).dump(-1, ' ', false);
  } catch (const Json::exception& e) {
    return R::failure(e.what());
  }
  auto image = render_qr(text);
  if (!image) return R::failure(image.error());

  const std::string path = contacts_qr_path();
  std::error_code ignored;
  // An error is ignored here because a folder that is still missing makes the write below fail.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  auto png = encode_png(image.value());
  if (!png) return R::failure("Failed to write QR image: " + png.error());
  // Shared like any file the user creates: the umask decides, as for the contacts file.
  const mode_t mode = file_mode_from_umask();
  errno = 0;
  if (!write_file_atomic(path, png.value(), mode)) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    return R::failure("Failed to write QR image: " + path + ": " +
                      (error != 0 ? std::strerror(error) : std::string("write failed")));
  }
  return R::success(path);
}

}  // namespace korvane::secure_chat::qr
