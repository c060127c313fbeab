/* Entries are matched to records in order by a key of kind, submenu and title;
   unmatched old entries go, unmatched records get new widgets. New widgets are
   inserted back to front, so a menu filled from nothing costs linear time
   (appending to a GtkMenuShell walks its whole child list every time). */
#include "menu_sync.h"

#include <string.h>

#define KEY_DATA "korvane-tray-key"
#define RECORD_DATA "korvane-tray-record"

static gboolean is_separator(const struct CTrayMenu* r) { return strcmp(r->text, "-") == 0; }
static gboolean is_check(const struct CTrayMenu* r) { return r->checked != 0 || r->checkable != 0; }

/* A check entry and a plain one are different widget types, and the exported
   menu never lets an entry gain or lose its submenu cleanly: a change of either
   makes a new entry. */
static char* record_key(const struct CTrayMenu* r) {
  if (is_separator(r)) return g_strdup("-");
  return g_strconcat(is_check(r) ? "c" : "p", r->submenu ? ">" : ".", r->text, NULL);
}

struct CTrayMenu* menu_sync_record(GtkWidget* item) { return g_object_get_data(G_OBJECT(item), RECORD_DATA); }

static void set_active_quietly(GtkWidget* item, gboolean active, GCallback on_activate) {
  GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
  if (gtk_check_menu_item_get_active(check) == active) return;
  /* set_active emits "activate": that is not a pick. */
  g_signal_handlers_block_by_func(item, on_activate, NULL);
  gtk_check_menu_item_set_active(check, active);
  g_signal_handlers_unblock_by_func(item, on_activate, NULL);
}

static GtkWidget* new_item(struct CTrayMenu* r, char* key, GCallback on_activate) {
  GtkWidget* item;
  if (is_separator(r)) {
    item = gtk_separator_menu_item_new();
  } else {
    item = is_check(r) ? gtk_check_menu_item_new_with_label(r->text) : gtk_menu_item_new_with_label(r->text);
    if (r->checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
    /* Labels are literal: no mnemonics, so an underscore stays visible. */
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
    gtk_widget_set_sensitive(item, r->disabled == 0);
    g_signal_connect(item, "activate", on_activate, NULL);
    if (r->submenu) {
      /* Filled before it is attached, so the export reads it once, whole. */
      GtkWidget* submenu = gtk_menu_new();
      menu_sync(submenu, r->submenu, on_activate);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    }
  }
  g_object_set_data_full(G_OBJECT(item), KEY_DATA, key, g_free);
  g_object_set_data(G_OBJECT(item), RECORD_DATA, r);
  gtk_widget_show(item);
  return item;
}

static void update_item(GtkWidget* item, struct CTrayMenu* r, GCallback on_activate) {
  g_object_set_data(G_OBJECT(item), RECORD_DATA, r);
  if (is_separator(r)) return;
  const gboolean sensitive = r->disabled == 0;
  if (gtk_widget_get_sensitive(item) != sensitive) gtk_widget_set_sensitive(item, sensitive);
  if (GTK_IS_CHECK_MENU_ITEM(item)) set_active_quietly(item, r->checked != 0, on_activate);
  if (r->submenu) menu_sync(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), r->submenu, on_activate);
}

/* Entries taken out wait here a while before they are destroyed. Destroying a
   submenu entry empties the submenus nested in it, and the export then reports
   those entries as having lost their submenu. Sent together with the layout
   change, that reaches a panel that still shows them, and panels warn about it
   ("child-display ... but there's a menu"). A second later the panel has read
   the new layout and no longer knows them. */
#define GRAVEYARD_MS 1000
static GPtrArray* graveyard = NULL;
static guint graveyard_timer = 0;

static void bury_now(gpointer item) {
  gtk_widget_destroy(item);
  g_object_unref(item);
}

void menu_sync_flush(void) {
  if (graveyard_timer) g_source_remove(graveyard_timer);
  graveyard_timer = 0;
  if (graveyard) g_ptr_array_free(graveyard, TRUE);
  graveyard = NULL;
}

static gboolean graveyard_due(gpointer unused) {
  (void)unused;
  graveyard_timer = 0;
  menu_sync_flush();
  return G_SOURCE_REMOVE;
}

static void discard_item(GtkWidget* menu, GtkWidget* item) {
  if (!graveyard) graveyard = g_ptr_array_new_with_free_func(bury_now);
  g_ptr_array_add(graveyard, g_object_ref(item));
  gtk_container_remove(GTK_CONTAINER(menu), item);
  if (!graveyard_timer) graveyard_timer = g_timeout_add(GRAVEYARD_MS, graveyard_due, NULL);
}

static void free_queue(gpointer queue) { g_queue_free(queue); }

/* match[i] = index of the old entry kept for record i, or -1. Greedy and in
   order, so kept entries never need to move. */
static void match_entries(GtkWidget** old, guint old_count, char** keys, guint count, gint* match) {
  GHashTable* by_key = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, free_queue);
  for (guint k = 0; k < old_count; k++) {
    const char* key = g_object_get_data(G_OBJECT(old[k]), KEY_DATA);
    if (!key) continue; /* not ours: never kept */
    GQueue* queue = g_hash_table_lookup(by_key, key);
    if (!queue) g_hash_table_insert(by_key, (gpointer)key, queue = g_queue_new());
    g_queue_push_tail(queue, GUINT_TO_POINTER(k));
  }
  guint next = 0;
  for (guint i = 0; i < count; i++) {
    match[i] = -1;
    GQueue* queue = g_hash_table_lookup(by_key, keys[i]);
    while (queue && !g_queue_is_empty(queue) && GPOINTER_TO_UINT(g_queue_peek_head(queue)) < next) {
      g_queue_pop_head(queue);
    }
    if (queue && !g_queue_is_empty(queue)) {
      const guint k = GPOINTER_TO_UINT(g_queue_pop_head(queue));
      match[i] = (gint)k;
      next = k + 1;
    }
  }
  g_hash_table_destroy(by_key);
}

void menu_sync(GtkWidget* menu, struct CTrayMenu* records, GCallback on_activate) {
  guint count = 0;
  while (records && records[count].text) count++;

  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  const guint old_count = g_list_length(children);
  GtkWidget** old = g_new(GtkWidget*, old_count + 1);
  guint k = 0;
  for (GList* l = children; l; l = l->next) old[k++] = l->data;
  g_list_free(children);

  char** keys = g_new(char*, count + 1);
  for (guint i = 0; i < count; i++) keys[i] = record_key(&records[i]);
  gint* match = g_new(gint, count + 1);
  match_entries(old, old_count, keys, count, match);

  gboolean* kept = g_new0(gboolean, old_count + 1);
  for (guint i = 0; i < count; i++) {
    if (match[i] >= 0) kept[match[i]] = TRUE;
  }
  /* New entries go in first and old ones come out after, so no submenu is ever
     empty in between (an empty one is exported as no submenu). Back to front,
     each new entry goes just before the kept entry that follows it. */
  guint next_kept = old_count; /* position of the kept entry after records[i] */
  for (guint i = count; i-- > 0;) {
    if (match[i] >= 0) {
      next_kept = (guint)match[i];
      update_item(old[match[i]], &records[i], on_activate);
      g_free(keys[i]);
    } else {
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu), new_item(&records[i], keys[i], on_activate), (gint)next_kept);
    }
  }
  for (guint j = old_count; j-- > 0;) {
    if (!kept[j]) discard_item(menu, old[j]);
  }
  g_free(kept);
  g_free(match);
  g_free(keys);
  g_free(old);
}
