#ifndef KORVANE_MENU_SYNC_H
#define KORVANE_MENU_SYNC_H
/* Brings an exported D-Bus menu (com.canonical.dbusmenu) in line with a record
   array while touching as few entries as possible: a panel reads every change,
   and a menu of tens of thousands of entries cannot be rebuilt whole. */
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>

#include "native_tray.h"

/* Called when a panel picks an entry, with the record the entry was last made
   or updated from. */
typedef void (*MenuSyncPick)(struct CTrayMenu* record);

/* Makes the children of parent match records (null: no children). Entries keep
   their id while their kind, title and having a submenu stay the same; every
   kept entry is pointed at its new record. A submenu whose child array is the
   one it was last synced with (same address) is taken as unchanged and not
   visited: callers change a child array only by making a new one while the
   old one still exists, so an address is never reused for different records. */
void menu_sync(DbusmenuMenuitem* parent, struct CTrayMenu* records, MenuSyncPick on_pick);

#endif
