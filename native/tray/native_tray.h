#ifndef KORVANE_NATIVE_TRAY_H
#define KORVANE_NATIVE_TRAY_H
/* The tray icon and its menu, read from flat records. Main thread only. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CTrayMenu;
typedef void (*CTrayMenuCallback)(struct CTrayMenu*);

/* One menu entry. An array of them ends with a record whose text is null. */
struct CTrayMenu {
  const char* text;          /* UTF-8 title; exactly "-" is a separator */
  const uint16_t* wide_text; /* never read here */
  int32_t disabled;          /* non-zero: greyed out, picks are ignored */
  int32_t checked;           /* non-zero: check mark */
  CTrayMenuCallback callback;
  void* context;
  struct CTrayMenu* submenu; /* first record of the child array, or null */
  int32_t checkable;         /* non-zero: a check entry even while unchecked */
};

struct CTray {
  /* An icon name of the theme ("korvane-ui-online-symbolic"), or an image
     file name with its extension; null keeps the current one. */
  const char* icon;
  struct CTrayMenu* menu;
  const char* title; /* the state in words for the panel; null keeps it */
};

/* Connects to the display; 0 on success. tray_init does it too: called first,
   it lets the caller do other start-up work on other threads meanwhile. */
int32_t tray_open_display(void);
/* Creates the indicator and its first menu; 0 on success. */
int32_t tray_init(struct CTray* tray);
/* Sets the icon (when given) and makes the menu match the records: entries
   whose kind and title are unchanged are kept and only updated, the rest are
   replaced. The records must stay alive until the next tray_update or tray_exit. */
void tray_update(struct CTray* tray);
/* Handles at most one pending event; with blocking non-zero waits up to 5 s.
   Returns 0 (non-zero would ask the caller to stop). */
int32_t tray_loop(int32_t blocking);
/* Handles what is ready now, up to a bound, without waiting: after an update
   this sends the menu's change to the panel before slower work runs. */
void tray_flush(void);
/* Removes the indicator and forgets the menu. */
void tray_exit(void);

#ifdef __cplusplus
}
#endif
#endif
