/* Appending to a GtkMenuShell walks its child list, so filling by appending is
   quadratic; entries go in back to front at position 0 instead. */
#include "fallback_menu.h"

#include <string.h>

#define RECORD_DATA "korvane-tray-record"

static void on_activate(GtkMenuItem* item, gpointer data) {
  struct CTrayMenu* record = g_object_get_data(G_OBJECT(item), RECORD_DATA);
  if (!record) return;
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    /* The check mark follows the records, not the click: put it back. */
    g_signal_handlers_block_by_func(item, on_activate, data);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), record->checked != 0);
    g_signal_handlers_unblock_by_func(item, on_activate, data);
  }
  if (!record->disabled && record->callback && gtk_menu_item_get_submenu(item) == NULL) {
    ((MenuSyncPick)data)(record); /* may refill the menu: nothing is read after */
  }
}

static GtkWidget* new_entry(struct CTrayMenu* r, MenuSyncPick on_pick) {
  if (strcmp(r->text, "-") == 0) return gtk_separator_menu_item_new();
  GtkWidget* item;
  if (r->checked || r->checkable) {
    item = gtk_check_menu_item_new_with_label(r->text); /* literal: no mnemonics */
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), r->checked != 0);
  } else {
    item = gtk_menu_item_new_with_label(r->text);
  }
  gtk_widget_set_sensitive(item, r->disabled == 0);
  if (r->submenu) {
    GtkWidget* sub = gtk_menu_new();
    fallback_menu_fill(GTK_MENU(sub), r->submenu, on_pick);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  }
  g_object_set_data(G_OBJECT(item), RECORD_DATA, r);
  /* Connected after the check mark is set, which would otherwise count as a pick. */
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), on_pick);
  return item;
}

void fallback_menu_clear(GtkMenu* menu) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  /* From the front: each removal then finds its entry at once. */
  for (GList* l = children; l; l = l->next) {
    g_object_set_data(G_OBJECT(l->data), RECORD_DATA, NULL); /* its record is about to go */
    gtk_widget_destroy(GTK_WIDGET(l->data));
  }
  g_list_free(children);
}

void fallback_menu_fill(GtkMenu* menu, struct CTrayMenu* records, MenuSyncPick on_pick) {
  fallback_menu_clear(menu);
  guint count = 0;
  while (records && records[count].text) count++;
  for (guint i = count; i-- > 0;) {
    GtkWidget* item = new_entry(&records[i], on_pick);
    gtk_widget_show(item);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item, 0);
  }
}
