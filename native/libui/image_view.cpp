// An image view: program-supplied pixels drawn at a whole-number scale with
// nearest-neighbour sampling, so codes made of square modules stay sharp.
#include <algorithm>
#include <cmath>

#include "internal.h"

namespace {

// The scale that fits the image into the space given: the largest whole
// number, or a fraction below 1 when even the image's own size is too big.
double fitting_scale(int image_w, int image_h, int space_w, int space_h) {
  const double fit = std::min(static_cast<double>(space_w) / image_w, static_cast<double>(space_h) / image_h);
  return fit >= 1.0 ? std::floor(fit) : fit;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer p) {
  auto* v = static_cast<uiImageView*>(p);
  if (v->image == nullptr) return FALSE;
  const int iw = cairo_image_surface_get_width(v->image);
  const int ih = cairo_image_surface_get_height(v->image);
  const int aw = gtk_widget_get_allocated_width(widget);
  const int ah = gtk_widget_get_allocated_height(widget);
  const double scale = fitting_scale(iw, ih, aw, ah);
  if (scale <= 0.0) return FALSE;
  // Centred, on whole device pixels so module edges do not blur.
  const double x = std::floor((aw - iw * scale) / 2.0);
  const double y = std::floor((ah - ih * scale) / 2.0);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, v->image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

}  // namespace

uiImageView::~uiImageView() {
  if (image != nullptr) cairo_surface_destroy(image);
}

extern "C" {

uiImageView* uiNewImageView(void) {
  GtkWidget* area = gtk_drawing_area_new();
  auto* v = new uiImageView(area);
  atk_object_set_role(gtk_widget_get_accessible(area), ATK_ROLE_IMAGE);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), v);
  return v;
}

void uiImageViewSetPixels(uiImageView* v, const uint8_t* rgba, int width, int height, int stride) {
  if (v->image != nullptr) cairo_surface_destroy(v->image);
  v->image = nullptr;
  const bool empty = rgba == nullptr || width <= 0 || height <= 0 || stride < width * 4;
  cairo_surface_t* surface = empty ? nullptr : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (surface != nullptr && cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    surface = nullptr;
  }
  if (surface != nullptr) {
    cairo_surface_flush(surface);
    unsigned char* out = cairo_image_surface_get_data(surface);
    const int out_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
      const uint8_t* in = rgba + static_cast<size_t>(y) * stride;
      auto* row = reinterpret_cast<uint32_t*>(out + static_cast<size_t>(y) * out_stride);
      for (int x = 0; x < width; ++x) {
        // Cairo keeps native-endian words with the colour premultiplied by alpha.
        const uint32_t a = in[4 * x + 3];
        const auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
        row[x] = (a << 24) | (mul(in[4 * x]) << 16) | (mul(in[4 * x + 1]) << 8) | mul(in[4 * x + 2]);
      }
    }
    cairo_surface_mark_dirty(surface);
    v->image = surface;
  }
  gtk_widget_set_size_request(v->widget, surface != nullptr ? width : -1, surface != nullptr ? height : -1);
  gtk_widget_queue_draw(v->widget);
}

void uiImageViewSetDescription(uiImageView* v, const char* description) {
  atk_object_set_name(gtk_widget_get_accessible(v->widget), korvane_ui::valid_text(description).c_str());
}

}  // extern "C"
