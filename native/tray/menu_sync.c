/* Entries are matched to records in order by a key of kind, submenu and title;
   unmatched old entries go, unmatched records get new entries. New entries go
   in back to front, each just before the kept entry that follows it, and are
   built whole before they are attached, so a menu filled from nothing costs
   linear time and the export sees each new subtree once. */
#include "menu_sync.h"

#include <string.h>

#define KEY_DATA "korvane-tray-key"
#define RECORD_DATA "korvane-tray-record"
#define SUBMENU_DATA "korvane-tray-submenu" /* the child array last synced */

static gboolean is_separator(const struct CTrayMenu* r) { return strcmp(r->text, "-") == 0; }
static gboolean is_check(const struct CTrayMenu* r) { return r->checked != 0 || r->checkable != 0; }

/* A change of kind or of having a submenu makes a new entry: an entry that
   loses "children-display" while a panel shows its submenu makes the panel
   warn ("child-display ... but there's a menu, odd?"). */
static char* record_key(const struct CTrayMenu* r) {
  if (is_separator(r)) return g_strdup("-");
  return g_strconcat(is_check(r) ? "c" : "p", r->submenu ? ">" : ".", r->text, NULL);
}

/* Labels are literal: an underscore would otherwise mark a mnemonic. */
static char* literal_label(const char* text) {
  GString* out = g_string_sized_new(strlen(text) + 4);
  for (const char* p = text; *p; p++) {
    if (*p == '_') g_string_append_c(out, '_');
    g_string_append_c(out, *p);
  }
  return g_string_free(out, FALSE);
}

static void on_activated(DbusmenuMenuitem* item, guint timestamp, gpointer data) {
  (void)timestamp;
  struct CTrayMenu* record = g_object_get_data(G_OBJECT(item), RECORD_DATA);
  /* A panel can still send a click for a greyed entry. */
  if (record && !record->disabled && record->callback) ((MenuSyncPick)data)(record);
}

static void set_checked(DbusmenuMenuitem* item, const struct CTrayMenu* r) {
  const gint state = r->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
  if (dbusmenu_menuitem_property_get_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) != state ||
      !dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE)) {
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
  }
}

static DbusmenuMenuitem* new_item(struct CTrayMenu* r, char* key, MenuSyncPick on_pick) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (is_separator(r)) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
  } else {
    char* label = literal_label(r->text);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    g_free(label);
    if (r->disabled) dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    if (is_check(r)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      set_checked(item, r);
    }
    if (r->submenu) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      menu_sync(item, r->submenu, on_pick);
      g_object_set_data(G_OBJECT(item), SUBMENU_DATA, r->submenu);
    }
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated), on_pick);
  }
  g_object_set_data_full(G_OBJECT(item), KEY_DATA, key, g_free);
  g_object_set_data(G_OBJECT(item), RECORD_DATA, r);
  return item;
}

static void update_item(DbusmenuMenuitem* item, struct CTrayMenu* r, MenuSyncPick on_pick) {
  g_object_set_data(G_OBJECT(item), RECORD_DATA, r);
  if (is_separator(r)) return;
  const gboolean enabled = r->disabled == 0;
  if (dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED) != enabled) {
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  }
  if (is_check(r)) set_checked(item, r);
  /* The child array it was last synced with, still at the same address, is
     the same array: what a menu keeps unchanged costs nothing to look at. */
  if (r->submenu && r->submenu != g_object_get_data(G_OBJECT(item), SUBMENU_DATA)) {
    menu_sync(item, r->submenu, on_pick);
    g_object_set_data(G_OBJECT(item), SUBMENU_DATA, r->submenu);
  }
}

/* Whether key is record_key(r), without building it. */
static gboolean key_matches(const char* key, const struct CTrayMenu* r) {
  if (!key) return FALSE;
  if (is_separator(r)) return strcmp(key, "-") == 0;
  return key[0] == (is_check(r) ? 'c' : 'p') && key[1] == (r->submenu ? '>' : '.') && strcmp(key + 2, r->text) == 0;
}

/* The common case, a rebuild that changed no entry's kind or title: every
   entry keeps its place and is only updated, with nothing allocated. The
   matching below would pair them up the same way. */
static gboolean update_in_place(GList* children, struct CTrayMenu* records, guint count, MenuSyncPick on_pick) {
  guint i = 0;
  for (GList* l = children; l; l = l->next, i++) {
    if (i >= count || !key_matches(g_object_get_data(G_OBJECT(l->data), KEY_DATA), &records[i])) return FALSE;
  }
  if (i != count) return FALSE;
  i = 0;
  for (GList* l = children; l; l = l->next, i++) update_item(DBUSMENU_MENUITEM(l->data), &records[i], on_pick);
  return TRUE;
}

static void free_queue(gpointer queue) { g_queue_free(queue); }

/* match[i] = index of the old entry kept for record i, or -1. Greedy and in
   order, so kept entries never need to move. */
static void match_entries(DbusmenuMenuitem** old, guint old_count, char** keys, guint count, gint* match) {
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

void menu_sync(DbusmenuMenuitem* parent, struct CTrayMenu* records, MenuSyncPick on_pick) {
  guint count = 0;
  while (records && records[count].text) count++;

  GList* children = dbusmenu_menuitem_get_children(parent); /* owned by parent */
  if (update_in_place(children, records, count, on_pick)) return;
  const guint old_count = g_list_length(children);
  DbusmenuMenuitem** old = g_new(DbusmenuMenuitem*, old_count + 1);
  guint k = 0;
  for (GList* l = children; l; l = l->next) old[k++] = g_object_ref(l->data);

  char** keys = g_new(char*, count + 1);
  for (guint i = 0; i < count; i++) keys[i] = record_key(&records[i]);
  gint* match = g_new(gint, count + 1);
  match_entries(old, old_count, keys, count, match);
  gboolean* kept = g_new0(gboolean, old_count + 1);
  for (guint i = 0; i < count; i++) {
    if (match[i] >= 0) kept[match[i]] = TRUE;
  }

  /* New entries go in before old ones come out, so a submenu is never empty
     in between (the export would drop its "children-display"). */
  guint next_kept = old_count; /* position of the kept entry after records[i] */
  for (guint i = count; i-- > 0;) {
    if (match[i] >= 0) {
      next_kept = (guint)match[i];
      update_item(old[match[i]], &records[i], on_pick);
      g_free(keys[i]);
    } else {
      DbusmenuMenuitem* item = new_item(&records[i], keys[i], on_pick);
      if (next_kept == 0) {
        dbusmenu_menuitem_child_prepend(parent, item);
      } else {
        dbusmenu_menuitem_child_add_position(parent, item, next_kept);
      }
      g_object_unref(item); /* the parent holds it */
    }
  }
  /* Front to back: the library finds a child by walking the list from its
     head, and each entry taken out first shortens the walk to the next. */
  for (guint j = 0; j < old_count; j++) {
    if (kept[j]) continue;
    g_object_set_data(G_OBJECT(old[j]), RECORD_DATA, NULL); /* its record is about to go */
    dbusmenu_menuitem_child_delete(parent, old[j]);
  }
  for (guint j = 0; j < old_count; j++) g_object_unref(old[j]);
  g_free(kept);
  g_free(match);
  g_free(keys);
  g_free(old);
}
