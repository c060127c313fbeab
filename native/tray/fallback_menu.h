#ifndef KORVANE_FALLBACK_MENU_H
#define KORVANE_FALLBACK_MENU_H
/* The GtkMenu a legacy (XEmbed) status icon pops up when no panel hosts
   StatusNotifierItems. Only that icon reads it, so it is simply rebuilt. */
#include <gtk/gtk.h>

#include "menu_sync.h"

/* Replaces every entry of menu with entries made from records (null: none),
   in time linear in their number. */
void fallback_menu_fill(GtkMenu* menu, struct CTrayMenu* records, MenuSyncPick on_pick);
/* Takes every entry out of menu. */
void fallback_menu_clear(GtkMenu* menu);

#endif
