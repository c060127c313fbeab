/* The tray layer on the Linux desktop: an AppIndicator (StatusNotifierItem)
   whose menu is exported over com.canonical.dbusmenu, or a legacy status icon
   with a GtkMenu where no panel hosts such items. Everything here runs on the
   main thread. */
#include "native_tray.h"

#include "fallback_menu.h"
#include "menu_sync.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#ifndef KORVANE_DATA_DIR
#define KORVANE_DATA_DIR "/usr/share/korvane-ui"
#endif

#define TRAY_ID "korvane-ui"
#define TRAY_WAIT_MS 5000

static AppIndicator* indicator = NULL;
static DbusmenuMenuitem* rootMenu = NULL;
static DbusmenuServer* menuServer = NULL;
static char* iconName = NULL;  /* the image name last set */
static char* iconTitle = NULL; /* the title last set */
static gboolean themeDirChecked = FALSE;
/* What the legacy status icon pops up. The indicator never sees it: it would
   read every change for an export nobody uses, in quadratic time. */
static GtkMenu* fallbackMenu = NULL;
static gboolean fallbackShown = FALSE; /* the legacy status icon stands in for the item */
static struct CTrayMenu* currentRecords = NULL;

/* Finds the image next to the executable (build tree), then in the installed
   data directory. Returns a newly allocated path, or null. */
static char* find_icon_file(const char* name) {
  if (g_path_is_absolute(name)) return g_file_test(name, G_FILE_TEST_IS_REGULAR) ? g_strdup(name) : NULL;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    char* dir = g_path_get_dirname(exe);
    char* candidates[] = {g_build_filename(dir, "resources", name, NULL),
                          g_build_filename(dir, "..", "share", "korvane-ui", name, NULL)};
    g_free(dir);
    char* found = NULL;
    for (size_t i = 0; i < G_N_ELEMENTS(candidates); i++) {
      if (!found && g_file_test(candidates[i], G_FILE_TEST_IS_REGULAR)) {
        found = candidates[i];
      } else {
        g_free(candidates[i]);
      }
    }
    if (found) return found;
  }
  char* installed = g_build_filename(KORVANE_DATA_DIR, name, NULL);
  if (g_file_test(installed, G_FILE_TEST_IS_REGULAR)) return installed;
  g_free(installed);
  return NULL;
}

/* Where the app's icon theme sits beside the executable: the build tree lays it
   out under resources/icons, an installed tree under ../share/icons (also when
   installed into a folder the desktop does not search). Null when neither has
   it: the desktop's own theme search finds the installed icons. */
static char* find_theme_dir(void) {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return NULL;
  exe[n] = '\0';
  char* dir = g_path_get_dirname(exe);
  char* candidates[] = {g_build_filename(dir, "resources", "icons", NULL),
                        g_build_filename(dir, "..", "share", "icons", NULL)};
  g_free(dir);
  char* found = NULL;
  for (size_t i = 0; i < G_N_ELEMENTS(candidates); i++) {
    char* probe = g_build_filename(candidates[i], "hicolor", "scalable", "apps", "korvane-ui.svg", NULL);
    if (!found && g_file_test(probe, G_FILE_TEST_IS_REGULAR)) {
      found = candidates[i];
    } else {
      g_free(candidates[i]);
    }
    g_free(probe);
  }
  return found;
}

/* Indicators take a theme directory and an icon name without extension. */
static void set_icon_file(const char* name) {
  char* file = find_icon_file(name);
  if (!file) return; /* an unknown image leaves the icon as it is */
  char* dir = g_path_get_dirname(file);
  char* base = g_path_get_basename(file);
  char* dot = strrchr(base, '.');
  if (dot && dot != base) *dot = '\0';
  app_indicator_set_icon_theme_path(indicator, dir);
  app_indicator_set_icon_full(indicator, base, "Korvane");
  g_free(base);
  g_free(dir);
  g_free(file);
}

static void set_icon(const char* name) {
  /* Every update passes the name again; setting it anew would signal the panel. */
  if (iconName && strcmp(iconName, name) == 0) return;
  g_free(iconName);
  iconName = g_strdup(name);
  if (strchr(name, '.') || strchr(name, '/')) {
    set_icon_file(name);
    return;
  }
  /* A theme name: panels load it at their own size and colour. */
  if (!themeDirChecked) {
    themeDirChecked = TRUE;
    char* dir = find_theme_dir();
    if (dir) app_indicator_set_icon_theme_path(indicator, dir);
    g_free(dir);
  }
  app_indicator_set_icon_full(indicator, name, iconTitle ? iconTitle : "Korvane");
}

static void set_title(const char* title) {
  if (iconTitle && strcmp(iconTitle, title) == 0) return;
  g_free(iconTitle);
  iconTitle = g_strdup(title);
  app_indicator_set_title(indicator, title);
  /* The icon's description is what screen readers and some panels show. */
  if (iconName && !strchr(iconName, '.') && !strchr(iconName, '/')) {
    app_indicator_set_icon_full(indicator, iconName, title);
  }
}

static void menu_callback(struct CTrayMenu* record) { record->callback(record); }

static void _tray_menu(struct CTrayMenu* records, DbusmenuMenuitem* menu) {
  currentRecords = records;
  menu_sync(menu, records, menu_callback);
  /* Only the legacy icon reads the GtkMenu; a panel's item never pays for it. */
  if (fallbackShown && fallbackMenu) fallback_menu_fill(fallbackMenu, records, menu_callback);
}

/* The indicator, told by its library when it falls back to a legacy status
   icon (no StatusNotifierWatcher, or it refused the item) and when a panel's
   watcher takes the item after all. */
typedef struct {
  AppIndicator parent;
} TrayIndicator;
typedef struct {
  AppIndicatorClass parent_class;
} TrayIndicatorClass;
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

static void popup_fallback_menu(GtkStatusIcon* icon, guint button, guint time, gpointer unused) {
  (void)unused;
  gtk_menu_popup(fallbackMenu, NULL, NULL, gtk_status_icon_position_menu, icon, button, time);
}

static void activate_fallback_icon(GtkStatusIcon* icon, gpointer unused) {
  popup_fallback_menu(icon, 1, gtk_get_current_event_time(), unused);
}

/* The icon was just made by the library: every handler of these is its own,
   and each would pop up the library's (empty) menu. */
static void take_clicks(GtkStatusIcon* icon) {
  const char* signals[] = {"activate", "popup-menu", "button-release-event"};
  for (size_t i = 0; i < G_N_ELEMENTS(signals); i++) {
    const guint id = g_signal_lookup(signals[i], GTK_TYPE_STATUS_ICON);
    gulong handler;
    while ((handler = g_signal_handler_find(icon, G_SIGNAL_MATCH_ID, id, 0, NULL, NULL, NULL)) != 0) {
      g_signal_handler_disconnect(icon, handler);
    }
  }
  g_signal_connect(icon, "activate", G_CALLBACK(activate_fallback_icon), NULL);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(popup_fallback_menu), NULL);
}

static GtkStatusIcon* tray_indicator_fallback(AppIndicator* self) {
  AppIndicatorClass* parent = APP_INDICATOR_CLASS(tray_indicator_parent_class);
  GtkStatusIcon* icon = parent->fallback ? parent->fallback(self) : NULL;
  if (!icon) return NULL;
  take_clicks(icon);
  fallbackShown = TRUE;
  if (fallbackMenu) fallback_menu_fill(fallbackMenu, currentRecords, menu_callback);
  return icon;
}

static void tray_indicator_unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  fallbackShown = FALSE;
  if (icon) {
    g_signal_handlers_disconnect_by_func(icon, activate_fallback_icon, NULL);
    g_signal_handlers_disconnect_by_func(icon, popup_fallback_menu, NULL);
  }
  if (fallbackMenu) {
    gtk_menu_popdown(fallbackMenu);
    fallback_menu_clear(fallbackMenu);
  }
  AppIndicatorClass* parent = APP_INDICATOR_CLASS(tray_indicator_parent_class);
  if (parent->unfallback) parent->unfallback(self, icon);
}

static void tray_indicator_class_init(TrayIndicatorClass* klass) {
  AppIndicatorClass* indicator_class = APP_INDICATOR_CLASS(klass);
  indicator_class->fallback = tray_indicator_fallback;
  indicator_class->unfallback = tray_indicator_unfallback;
}

static void tray_indicator_init(TrayIndicator* self) { (void)self; }

int32_t tray_open_display(void) { return gtk_init_check(NULL, NULL) ? 0 : -1; }

int32_t tray_init(struct CTray* tray) {
  if (tray_open_display() != 0) return -1;
  /* Made first: the indicator may fall back as soon as it exists. */
  fallbackMenu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  indicator = g_object_new(tray_indicator_get_type(), "id", TRAY_ID, "category", "ApplicationStatus", "icon-name", "",
                           NULL);
  if (!indicator) return -1;
  /* The menu is exported from a dbusmenu tree of our own rather than from a
     GtkMenu: reading a GtkMenu for export costs time quadratic in the number
     of entries on one level, and thousands of networks make that minutes. */
  rootMenu = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(rootMenu, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  if (!tray || !tray->title) app_indicator_set_title(indicator, "Korvane");
  tray_update(tray); /* filled before it is exported: read once, whole */
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  /* The indicator registers with the panel only once it has a GtkMenu; it gets
     an empty one, and the exported menu then shows our tree instead. The
     indicator made the menu's server for its path along with that menu: it
     stays the only server there. A second server for the same path is refused
     by the bus ("already exported"), and which of the two holds the path then
     depends on the order their registrations finish. */
  app_indicator_set_menu(indicator, GTK_MENU(gtk_menu_new()));
  g_object_get(indicator, "dbus-menu-server", &menuServer, NULL);
  if (!menuServer) return -1;
  dbusmenu_server_set_root(menuServer, rootMenu);
  return 0;
}

void tray_update(struct CTray* tray) {
  if (!indicator || !tray) return;
  if (tray->title) set_title(tray->title);
  if (tray->icon) set_icon(tray->icon);
  _tray_menu(tray->menu, rootMenu);
}

static gboolean wait_over(gpointer unused) {
  (void)unused;
  return G_SOURCE_REMOVE;
}

int32_t tray_loop(int32_t blocking) {
  if (!blocking) {
    g_main_context_iteration(NULL, FALSE);
    return 0;
  }
  /* The timeout bounds the wait; a wake-up from another thread ends it early. */
  GSource* limit = g_timeout_source_new(TRAY_WAIT_MS);
  g_source_set_callback(limit, wait_over, NULL, NULL);
  g_source_attach(limit, NULL);
  g_main_context_iteration(NULL, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  return 0;
}

void tray_flush(void) {
  /* Idle sources (the menu's change signals among them) stay ready until
     dispatched, so the bound also ends a loop of sources that re-arm. */
  for (int i = 0; i < 16 && g_main_context_pending(NULL); i++) g_main_context_iteration(NULL, FALSE);
}

void tray_exit(void) {
  /* The indicator may hold the last reference to the session bus; keep it so
     whatever is still queued (the answer to the click that asked us to quit)
     is written before the connection goes. */
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (indicator) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = NULL;
  }
  fallbackShown = FALSE;
  currentRecords = NULL;
  if (fallbackMenu) {
    gtk_widget_destroy(GTK_WIDGET(fallbackMenu));
    g_object_unref(fallbackMenu);
    fallbackMenu = NULL;
  }
  if (menuServer) {
    g_object_unref(menuServer);
    menuServer = NULL;
  }
  if (rootMenu) {
    g_object_unref(rootMenu);
    rootMenu = NULL;
  }
  g_free(iconName);
  iconName = NULL;
  g_free(iconTitle);
  iconTitle = NULL;
  themeDirChecked = FALSE;
  if (bus) {
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    g_object_unref(bus);
  }
}
