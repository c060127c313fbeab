#ifndef KORVANE_MENU_SYNC_H
#define KORVANE_MENU_SYNC_H
/* Brings a GtkMenu in line with a record array while touching as few widgets
   as possible: the exported D-Bus menu costs for every widget added, removed
   or changed, and a panel redraws what changed. */
#include <gtk/gtk.h>

#include "native_tray.h"

/* Makes the entries of menu match records (null: no entries). Entries keep
   their widget while their kind, title and having a submenu stay the same;
   every kept entry is pointed at its new record. New entries connect
   on_activate to "activate" with null data. */
void menu_sync(GtkWidget* menu, struct CTrayMenu* records, GCallback on_activate);

/* Destroys the entries taken out by earlier calls now rather than later. */
void menu_sync_flush(void);

/* The record an entry was last made or updated from. */
struct CTrayMenu* menu_sync_record(GtkWidget* item);

#endif
