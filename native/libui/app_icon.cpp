// The application's icon on every window and dialog. The icon comes from the
// icon theme under the name "korvane-ui"; a build tree or an installation in
// a folder the desktop does not search keeps the theme beside the executable.
#include <limits.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr const char* kIconName = "korvane-ui";

// The theme folder beside the executable (build tree: resources/icons,
// installed tree: ../share/icons) holding the app's icon, or "".
std::string theme_dir_beside_executable() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  gchar* dir = g_path_get_dirname(exe);
  std::string found;
  for (const char* relative : {"resources/icons", "../share/icons"}) {
    gchar* candidate = g_build_filename(dir, relative, nullptr);
    gchar* probe = g_build_filename(candidate, "hicolor", "scalable", "apps", "korvane-ui.svg", nullptr);
    if (found.empty() && g_file_test(probe, G_FILE_TEST_IS_REGULAR)) found = candidate;
    g_free(probe);
    g_free(candidate);
  }
  g_free(dir);
  return found;
}

}  // namespace

namespace korvane_ui {

void use_application_icon() {
  const std::string dir = theme_dir_beside_executable();
  if (!dir.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  gtk_window_set_default_icon_name(kIconName);
}

}  // namespace korvane_ui
