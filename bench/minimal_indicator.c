/* The smallest useful indicator: an icon with a one-entry menu. The tray's
   memory and start-up are measured against it (bench/tray_rest.sh). Built
   with WITH_CURL it also starts libcurl as an HTTP client does, to show what
   that library and the ones it pulls in cost by themselves. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#ifdef WITH_CURL
#include <curl/curl.h>
#endif

static void quit(GtkMenuItem* item, gpointer unused) {
  (void)item;
  (void)unused;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
#ifdef WITH_CURL
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_easy_cleanup(curl_easy_init());
#endif
  AppIndicator* indicator = app_indicator_new("minimal-indicator", "network-idle",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(item, "activate", G_CALLBACK(quit), NULL);
  gtk_widget_show(item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  gtk_main();
  g_object_unref(indicator);
  return 0;
}
