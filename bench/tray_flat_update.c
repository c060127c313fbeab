/* Times tray_update on a flat menu of N entries whose titles all change, so
   every entry is replaced: prints "entries N update <ms>" per update. Whether
   the legacy icon's menu is filled too depends on the desktop it runs on
   (bench/tray_flat_update.sh runs it with and without a watcher).
     tray_flat_update N */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include "native_tray.h"

static void picked(struct CTrayMenu* record) { (void)record; }

static struct CTrayMenu* records(int count, int generation) {
  struct CTrayMenu* r = g_new0(struct CTrayMenu, count + 1);
  for (int i = 0; i < count; i++) {
    r[i].text = g_strdup_printf("Network %d.%d", generation, i);
    r[i].callback = picked;
    r[i].checkable = i % 3 == 0;
  }
  return r;
}

static void free_records(struct CTrayMenu* r) {
  for (int i = 0; r[i].text; i++) g_free((char*)r[i].text);
  g_free(r);
}

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 1000;
  struct CTray tray = {.icon = NULL, .menu = records(count, 0), .title = NULL};
  if (tray_init(&tray) != 0) return 1;
  /* Lets the indicator find its watcher, or fall back, before timing. */
  const gint64 settle = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < settle) tray_loop(0);
  for (int generation = 1; generation <= 3; generation++) {
    struct CTrayMenu* old = tray.menu;
    tray.menu = records(count, generation);
    const gint64 start = g_get_monotonic_time();
    tray_update(&tray);
    printf("entries %d update %.1f\n", count, (g_get_monotonic_time() - start) / 1000.0);
    fflush(stdout);
    free_records(old);
  }
  tray_exit();
  free_records(tray.menu);
  return 0;
}
