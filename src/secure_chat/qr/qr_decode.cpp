// Reading an image file (PNG, JPEG, BMP, GIF and what else the image loader
// knows, told by the content) and finding the QR symbol in it. The symbol is
// read by the QR reader module, opened at the first image: the barcode library
// it holds stays out of every process that never reads one.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/qr/reader/qr_reader.h"
#include "util/files.h"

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

constexpr size_t kMaxFileBytes = 32u * 1024 * 1024;

struct PixelBudget {
  int width = 0;
  int height = 0;
  bool too_large = false;
  int rows_filled = 0;  // the lowest row the decoder has reached
};

// Told the size before any pixel memory is taken; a zero size makes the
// loader stop there.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* budget = static_cast<PixelBudget*>(data);
  budget->width = width;
  budget->height = height;
  if (!budget->too_large && static_cast<int64_t>(width) * height > kMaxPixels) {
    budget->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

// The loader hands back whatever it decoded of a truncated file; the rows it
// reached tell a whole picture from a cut one.
void on_area_updated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto* budget = static_cast<PixelBudget*>(data);
  budget->rows_filled = std::max(budget->rows_filled, y + height);
}

struct QrReader {
  korvane_qr_read_fn read = nullptr;
  korvane_qr_free_fn free = nullptr;
  std::string error;  // why the module could not be used
};

// The folders the program's own libraries are looked up in (its run path:
// beside it in the build tree, its own library folder once installed, then the
// system's). Asked of the program itself: a plain dlopen by name searches the
// run path of whichever library makes the call, and a sanitizer's runtime may
// be the one that does.
std::vector<std::string> program_library_dirs() {
  std::vector<std::string> dirs;
  void* self = dlopen(nullptr, RTLD_NOW);
  if (self == nullptr) return dirs;
  Dl_serinfo size{};
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
    }
  }
  dlclose(self);
  return dirs;
}

void* open_qr_reader(std::string& error) {
  for (const std::string& dir : program_library_dirs()) {
    if (dir.empty() || dir.front() != '/') continue;  // never the working directory
    const std::string path = dir + "/" + KORVANE_QR_READER_FILE;
    if (::access(path.c_str(), F_OK) != 0) continue;
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    const char* why = dlerror();
    error = why != nullptr ? why : path;
    return nullptr;
  }
  error = std::string(KORVANE_QR_READER_FILE) + ": not found in the program's library folders";
  return nullptr;
}

// Opened once and never closed.
const QrReader& qr_reader() {
  static const QrReader reader = [] {
    QrReader r;
    void* module = open_qr_reader(r.error);
    if (module == nullptr) return r;
    r.read = reinterpret_cast<korvane_qr_read_fn>(dlsym(module, "korvane_qr_read"));
    r.free = reinterpret_cast<korvane_qr_free_fn>(dlsym(module, "korvane_qr_free"));
    if (r.read == nullptr || r.free == nullptr) {
      r.read = nullptr;
      r.error = std::string(KORVANE_QR_READER_FILE) + " lacks its functions";
    }
    return r;
  }();
  return reader;
}

}  // namespace

Outcome<GreyImage> read_grey_image(const std::string& path) {
  using R = Outcome<GreyImage>;
  const std::string prefix = "Failed to open image: ";
  // Read whole and bounded first: a FIFO or device named by the user must not
  // hold the import, and a huge file must not fill memory.
  auto file = read_small_file_explained(path, kMaxFileBytes);
  if (!file.bytes) {
    using W = SmallFileRead::Why;
    switch (file.why) {
      case W::NotRegular:
        return R::failure(prefix + "not a regular file");
      case W::TooLarge:
        return R::failure(prefix + "larger than 32 MiB");
      default:
        return R::failure(prefix + std::strerror(file.error != 0 ? file.error : EIO));
    }
  }
  std::unique_ptr<GdkPixbufLoader, ObjectUnref> loader(gdk_pixbuf_loader_new());
  PixelBudget budget;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &budget);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_area_updated), &budget);
  GError* raw_error = nullptr;
  const auto* bytes = reinterpret_cast<const guchar*>(file.bytes->data());
  if (gdk_pixbuf_loader_write(loader.get(), bytes, file.bytes->size(), &raw_error)) {
    gdk_pixbuf_loader_close(loader.get(), &raw_error);
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (budget.too_large) {
    return R::failure(prefix + std::to_string(budget.width) + "x" + std::to_string(budget.height) +
                      " pixels is too large");
  }
  GdkPixbuf* decoded = error ? nullptr : gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return R::failure(prefix + (error ? error->message : "unknown image format"));
  if (budget.rows_filled < gdk_pixbuf_get_height(decoded))
    return R::failure(prefix + "the file ends before the picture does");
  std::unique_ptr<GdkPixbuf, ObjectUnref> pixbuf(GDK_PIXBUF(g_object_ref(decoded)));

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
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    return R::failure("No QR code found in image");
  }
  const QrReader& reader = qr_reader();
  if (reader.read == nullptr)
    return R::failure("Failed to decode QR: the QR reader could not be loaded: " + reader.error);
  KorvaneQrResult result{};
  reader.read(image.pixels.data(), image.width, image.height, &result);
  const std::string text = result.text != nullptr ? std::string(result.text, result.length) : std::string();
  const int outcome = result.outcome;
  reader.free(&result);
  switch (outcome) {
    case KORVANE_QR_READ:
      return R::success(text);
    case KORVANE_QR_FAILED:
      return R::failure("Failed to decode QR: " + text);
    default:
      return R::failure("No QR code found in image");
  }
}

}  // namespace korvane::secure_chat::qr
