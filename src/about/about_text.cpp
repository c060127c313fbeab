#include "about/about_text.h"

namespace korvane {

namespace {

// The open-source parts korvane-ui contains or links, tray layer first, then
// the widget toolkit. Keep in step with the libraries the build links.
constexpr std::string_view kComponents[] = {
    "libayatana-appindicator3, the tray icon and menu facility under Korvane's own tray layer "
    "(used unmodified, LGPL): https://github.com/AyatanaIndicators/libayatana-appindicator "
    "by Canonical Ltd. and the Ayatana Indicators developers",
    "GTK 3, the widget toolkit under Korvane's own widget layer (LGPL): https://gitlab.gnome.org/GNOME/gtk "
    "by the GTK Team",
    "GLib (LGPL): https://gitlab.gnome.org/GNOME/glib by the GLib developers",
    "libdbusmenu-glib, the exported tray menu (LGPL): https://github.com/AyatanaIndicators/libdbusmenu "
    "by Canonical Ltd. and the Ayatana Indicators developers",
    "JSON for Modern C++ (MIT): https://github.com/nlohmann/json by Niels Lohmann and contributors",
    "libplist (LGPL): https://github.com/libimobiledevice/libplist by Jonathan Beck, Nikias Bassen "
    "and the libimobiledevice contributors",
    "Boost.Beast and Boost.Asio, the secure chat's WebSocket client (Boost Software License 1.0): "
    "https://www.boost.org by Vinnie Falco, Christopher M. Kohlhoff and the Boost contributors",
    "libqrencode, the contact QR codes (LGPL): https://fukuchi.org/works/qrencode/ by Kentaro Fukuchi",
    "ZXing-C++, reading contact QR codes (Apache License 2.0): https://github.com/zxing-cpp/zxing-cpp "
    "by Axel Waggershauser and the ZXing authors",
    "libpng (PNG Reference Library License version 2): https://www.libpng.org/pub/png/libpng.html "
    "by Cosmin Truta, Glenn Randers-Pehrson and the libpng contributors",
    "GdkPixbuf, reading QR images (LGPL): https://gitlab.gnome.org/GNOME/gdk-pixbuf by the GNOME developers",
};

// Control characters (a line feed among them) shown as U+FFFD.
std::string one_line(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where plain char is signed, the bytes of a multi-byte UTF-8 character are negative and would
    // pass the "below 0x20" test; the cast keeps them out of it.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      // The replacement takes three bytes in UTF-8, so the result can be longer than the input:
      // "1.2", a line feed and "3" are 5 bytes and come out as 7.
      out += "\uFFFD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string about_text(std::string_view ui_version, std::string_view service_version) {
  std::string text;
  // This blank line counts: without it both versions would move up from the line numbers that the
  // header states.
  text += "\n";
  text += "Korvane UI " + std::string(ui_version) + "\n";
  text += "Desktop System Tray UI\n";
  // The service's text stays on its own line whatever it holds.
  const std::string service = one_line(service_version);
  text += service.empty() || service == "???" ? "Service: version not known\n" : "Service: Korvane " + service + "\n";
  text += "Copyright (c) 2026 the Korvane UI developers\n";
  text += "\n";
  text += "Korvane UI is free software released under the MIT License (see the LICENSE file).\n";
  text += "\n";
  text += "This UI application contains the following additional open source software:\n";
  text += "\n";
  for (std::string_view c : kComponents) text += " * " + std::string(c) + "\n";
  return text;
}

}  // namespace korvane
