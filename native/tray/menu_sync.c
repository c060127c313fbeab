/* Entries are matched to records in order by a key of kind, submenu and title;
   unmatched old entries go, unmatched records get new entries. New entries go
   in back to front, each just before the kept entry that follows it, and are
   built whole before they are attached, so a menu filled from nothing costs
   linear time and the export sees each new subtree once. */
#include "menu_sync.h"

#include <string.h>

/* What an entry was last made or updated from, in one place: a rebuild looks
   at every entry, and one lookup each is what keeps that cheap. */
typedef struct {
  char* key;                 /* record_key() of its record */
  struct CTrayMenu* record;  /* null once its record is gone */
  struct CTrayMenu* submenu; /* the child array last synced */
  gboolean enabled;          /* as last set on the item */
  gint toggle;               /* as last set on the item; -1: none */
} Entry;

static GQuark entry_quark(void) {
  static GQuark quark = 0;
  if (!quark) quark = g_quark_from_static_string("korvane-tray-entry");
  return quark;
}

static Entry* entry_of(DbusmenuMenuitem* item) { return g_object_get_qdata(G_OBJECT(item), entry_quark()); }

static void free_entry(gpointer data) {
  Entry* entry = data;
  g_free(entry->key);
  g_free(entry);
}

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
  const Entry* entry = entry_of(item);
  struct CTrayMenu* record = entry ? entry->record : NULL;
  /* A panel can still send a click for a greyed entry. */
  if (record && !record->disabled && record->callback) ((MenuSyncPick)data)(record);
}

static void set_checked(DbusmenuMenuitem* item, Entry* entry, const struct CTrayMenu* r) {
  const gint state = r->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
  if (entry->toggle != state) {
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
    entry->toggle = state;
  }
}

static DbusmenuMenuitem* new_item(struct CTrayMenu* r, char* key, MenuSyncPick on_pick) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  Entry* entry = g_new0(Entry, 1);
  entry->key = key;
  entry->record = r;
  entry->enabled = TRUE;
  entry->toggle = -1;
  g_object_set_qdata_full(G_OBJECT(item), entry_quark(), entry, free_entry);
  if (is_separator(r)) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
  } else {
    char* label = literal_label(r->text);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
    g_free(label);
    if (r->disabled) {
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
      entry->enabled = FALSE;
    }
    if (is_check(r)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      set_checked(item, entry, r);
    }
    if (r->submenu) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      menu_sync(item, r->submenu, on_pick);
      entry->submenu = r->submenu;
    }
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated), on_pick);
  }
  return item;
}

/* Only ever called for an entry this file made (the key matched). */
static void update_item(DbusmenuMenuitem* item, struct CTrayMenu* r, MenuSyncPick on_pick) {
  Entry* entry = entry_of(item);
  entry->record = r;
  if (is_separator(r)) return;
  const gboolean enabled = r->disabled == 0;
  if (entry->enabled != enabled) {
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    entry->enabled = enabled;
  }
  if (is_check(r)) set_checked(item, entry, r);
  /* The child array it was last synced with, still at the same address, is
     the same array: what a menu keeps unchanged costs nothing to look at. */
  if (r->submenu && r->submenu != entry->submenu) {
    menu_sync(item, r->submenu, on_pick);
    entry->submenu = r->submenu;
  }
}

static const char* key_of(DbusmenuMenuitem* item) {
  const Entry* entry = entry_of(item);
  return entry ? entry->key : NULL;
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
    if (i >= count || !key_matches(key_of((DbusmenuMenuitem*)l->data), &records[i])) return FALSE;
  }
  if (i != count) return FALSE;
  i = 0;
  for (GList* l = children; l; l = l->next, i++) update_item((DbusmenuMenuitem*)l->data, &records[i], on_pick);
  return TRUE;
}

static void free_queue(gpointer queue) { g_queue_free(queue); }

/* match[i] = index of the old entry kept for record i, or -1. Greedy and in
   order, so kept entries never need to move. */
static void match_entries(DbusmenuMenuitem** old, guint old_count, char** keys, guint count, gint* match) {
  GHashTable* by_key = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, free_queue);
  for (guint k = 0; k < old_count; k++) {
    const char* key = key_of(old[k]);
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
    Entry* entry = entry_of(old[j]);
    if (entry) entry->record = NULL; /* its record is about to go */
    dbusmenu_menuitem_child_delete(parent, old[j]);
  }
  for (guint j = 0; j < old_count; j++) g_object_unref(old[j]);
  g_free(kept);
  g_free(match);
  g_free(keys);
  g_free(old);
}
