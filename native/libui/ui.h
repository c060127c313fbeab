/* Korvane's compact widget layer on GTK 3.
 *
 * A C interface in the style of a small portable widget toolkit: every window,
 * box, label, entry, selector, button and menu is a uiControl handle, every
 * event is a plain function pointer with a user data pointer, and every text
 * handed back by the layer is freed with uiFreeText.
 *
 * Behaviour worth knowing:
 *  - texts set by the program never fire the changed/selected handlers;
 *  - uiTimer repeats while its handler returns non-zero;
 *  - uiQueueMain is the only call that may be made from another thread;
 *  - menus must be created before the windows that show them;
 *  - the application quit request (SIGTERM, SIGINT, SIGHUP, the end of the
 *    desktop session) goes to the uiOnShouldQuit handler; when it returns
 *    non-zero the main loop ends;
 *  - every window and dialog carries the application's icon ("korvane-ui"
 *    from the icon theme, also found beside the executable);
 *  - labels and selector items that do not fit are shortened with an
 *    ellipsis, so no text makes a window wider than the screen;
 *  - Tab and Shift+Tab leave a multi-line entry (Ctrl+Tab does too).
 */
#ifndef KORVANE_UI_H
#define KORVANE_UI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start-up and main loop ---- */

typedef struct uiInitOptions {
  size_t Size;
} uiInitOptions;

/* NULL on success, else an error text to release with uiFreeInitError. */
const char *uiInit(uiInitOptions *options);
void uiUninit(void);
void uiFreeInitError(const char *err);

void uiMain(void);
void uiQuit(void);
void uiQueueMain(void (*f)(void *data), void *data);
void uiTimer(int milliseconds, int (*f)(void *data), void *data);
void uiOnShouldQuit(int (*f)(void *data), void *data);

void uiFreeText(char *text);

/* ---- controls ---- */

typedef struct uiControl uiControl;
#define uiControl(this) ((uiControl *)(this))

void uiControlDestroy(uiControl *c);
void uiControlShow(uiControl *c);
void uiControlHide(uiControl *c);
int uiControlVisible(uiControl *c);
void uiControlEnable(uiControl *c);
void uiControlDisable(uiControl *c);
int uiControlEnabled(uiControl *c);

/* ---- windows ---- */

typedef struct uiWindow uiWindow;
#define uiWindow(this) ((uiWindow *)(this))

uiWindow *uiNewWindow(const char *title, int width, int height, int hasMenubar);
char *uiWindowTitle(uiWindow *w);
void uiWindowSetTitle(uiWindow *w, const char *title);
void uiWindowSetChild(uiWindow *w, uiControl *child);
int uiWindowMargined(uiWindow *w);
void uiWindowSetMargined(uiWindow *w, int margined);
/* Returning non-zero destroys the window; zero keeps it open. */
void uiWindowOnClosing(uiWindow *w, int (*f)(uiWindow *sender, void *senderData), void *data);
/* Escape pressed in the window (and not used by the focused control, such as
 * an open selector) acts like the title bar's close button. Off by default. */
void uiWindowSetCloseOnEscape(uiWindow *w, int on);
/* f runs whenever the window becomes the active one (it has the keyboard
 * focus) or stops being it; focused is 1 or 0. */
void uiWindowOnFocusChanged(uiWindow *w, void (*f)(uiWindow *sender, int focused, void *senderData), void *data);
int uiWindowFocused(uiWindow *w);
/* Ctrl+key (a lower-case ASCII letter) anywhere in the window runs f instead
 * of reaching the focused control. */
void uiWindowOnCtrlKey(uiWindow *w, char key, void (*f)(uiWindow *sender, void *senderData), void *data);
/* Brings the window to the front with the desktop's activation token (from a
 * notification's click, say); an empty token presents it as uiControlShow. */
void uiWindowPresentWithToken(uiWindow *w, const char *token);
/* Gives the control the keyboard focus (a multi-line entry: its text). */
void uiControlFocus(uiControl *c);

/* ---- boxes ---- */

typedef struct uiBox uiBox;
#define uiBox(this) ((uiBox *)(this))

uiBox *uiNewHorizontalBox(void);
uiBox *uiNewVerticalBox(void);
void uiBoxAppend(uiBox *b, uiControl *child, int stretchy);
int uiBoxPadded(uiBox *b);
void uiBoxSetPadded(uiBox *b, int padded);

/* ---- labels ---- */

typedef struct uiLabel uiLabel;
#define uiLabel(this) ((uiLabel *)(this))

uiLabel *uiNewLabel(const char *text);
char *uiLabelText(uiLabel *l);
void uiLabelSetText(uiLabel *l, const char *text);

/* ---- one-line entries ---- */

typedef struct uiEntry uiEntry;
#define uiEntry(this) ((uiEntry *)(this))

uiEntry *uiNewEntry(void);
char *uiEntryText(uiEntry *e);
void uiEntrySetText(uiEntry *e, const char *text);
void uiEntryOnChanged(uiEntry *e, void (*f)(uiEntry *sender, void *senderData), void *data);
/* Enter pressed in the entry. */
void uiEntryOnActivated(uiEntry *e, void (*f)(uiEntry *sender, void *senderData), void *data);
int uiEntryReadOnly(uiEntry *e);
void uiEntrySetReadOnly(uiEntry *e, int readonly);

/* ---- multi-line entries (wrapping, scrolled) ---- */

typedef struct uiMultilineEntry uiMultilineEntry;
#define uiMultilineEntry(this) ((uiMultilineEntry *)(this))

uiMultilineEntry *uiNewMultilineEntry(void);
char *uiMultilineEntryText(uiMultilineEntry *e);
void uiMultilineEntrySetText(uiMultilineEntry *e, const char *text);
/* Appends at the end. A reader at the bottom stays at the bottom; one who
 * scrolled up keeps their place. */
void uiMultilineEntryAppend(uiMultilineEntry *e, const char *text);
void uiMultilineEntryOnChanged(uiMultilineEntry *e, void (*f)(uiMultilineEntry *sender, void *senderData), void *data);
int uiMultilineEntryReadOnly(uiMultilineEntry *e);
void uiMultilineEntrySetReadOnly(uiMultilineEntry *e, int readonly);
/* Once set, Enter runs f instead of starting a new line; Shift+Enter still
 * starts one. Keys still being composed by an input method are left alone. */
void uiMultilineEntryOnSubmit(uiMultilineEntry *e, void (*f)(uiMultilineEntry *sender, void *senderData), void *data);

/* ---- combo boxes (non-editable selectors) ---- */

typedef struct uiCombobox uiCombobox;
#define uiCombobox(this) ((uiCombobox *)(this))

uiCombobox *uiNewCombobox(void);
void uiComboboxAppend(uiCombobox *c, const char *text);
void uiComboboxClear(uiCombobox *c);
int uiComboboxNumItems(uiCombobox *c);
/* -1 when nothing is selected. */
int uiComboboxSelected(uiCombobox *c);
void uiComboboxSetSelected(uiCombobox *c, int index);
void uiComboboxOnSelected(uiCombobox *c, void (*f)(uiCombobox *sender, void *senderData), void *data);
/* Item edits in place, so a long selector changes by what changed. An index
 * past the end appends (insert) or does nothing (delete, set text). */
void uiComboboxInsertAt(uiCombobox *c, int index, const char *text);
void uiComboboxDelete(uiCombobox *c, int index);
void uiComboboxSetItemText(uiCombobox *c, int index, const char *text);
/* While held, edits stay off the widget and nothing can be selected; on
 * release it takes all items at once. Many edits to a long selector cost
 * far less held. */
void uiComboboxHoldEdits(uiCombobox *c, int hold);
/* The items pop up as a scrolled list instead of a menu. A menu reworks
 * every item on each change, which a selector of thousands cannot afford;
 * assistive technology then sees the pop-up as a table. The selector gets a
 * fixed width (items are not measured one by one; longer ones are shortened). */
void uiComboboxPopUpAsList(uiCombobox *c);
/* Replaces every item with texts[0..count), built off the widget and handed
 * over at once: one change for the selector and its pop-up, however many
 * items differ. Nothing is selected afterwards. */
void uiComboboxSetItems(uiCombobox *c, const char *const *texts, int count);
/* The selector is sized by the item it shows instead of by all of its items,
 * which it would go through on every layout after a change. For selectors
 * whose cells have a fixed size (uiComboboxPopUpAsList). */
void uiComboboxSizeByShownItem(uiCombobox *c);

/* ---- list views (rows of text, one selectable; a table of rows to
 * assistive technology) ----
 * Every row has the height of two lines of text, so a long list lays out
 * in constant time per row shown. Rows are edited in place. */

typedef struct uiListView uiListView;
#define uiListView(this) ((uiListView *)(this))

uiListView *uiNewListView(void);
int uiListViewNumRows(uiListView *l);
/* An index past the end appends. */
void uiListViewInsertAt(uiListView *l, int index, const char *text);
void uiListViewDelete(uiListView *l, int index);
void uiListViewSetRowText(uiListView *l, int index, const char *text);
void uiListViewClear(uiListView *l);
/* As uiComboboxHoldEdits, for a list. */
void uiListViewHoldEdits(uiListView *l, int hold);
/* Replaces every row with texts[0..count), built off the view and handed
 * over at once. No row is selected afterwards. */
void uiListViewSetRows(uiListView *l, const char *const *texts, int count);
/* -1 when no row is selected. */
int uiListViewSelected(uiListView *l);
/* Out-of-range positions select nothing. The row is scrolled into view. */
void uiListViewSetSelected(uiListView *l, int index);
/* The user selected another row. */
void uiListViewOnSelected(uiListView *l, void (*f)(uiListView *sender, void *senderData), void *data);

/* ---- buttons ---- */

typedef struct uiButton uiButton;
#define uiButton(this) ((uiButton *)(this))

uiButton *uiNewButton(const char *text);
char *uiButtonText(uiButton *b);
void uiButtonSetText(uiButton *b, const char *text);
void uiButtonOnClicked(uiButton *b, void (*f)(uiButton *sender, void *senderData), void *data);

/* ---- image views ---- */

typedef struct uiImageView uiImageView;
#define uiImageView(this) ((uiImageView *)(this))

/* Empty until pixels are set. The view asks for the image's own size and
 * draws it at the largest whole multiple that fits (smaller only when even
 * one pixel per pixel does not fit), with nearest-neighbour sampling, so
 * hard edges such as a QR code's modules stay sharp. */
uiImageView *uiNewImageView(void);
/* Copies width x height pixels of 4 bytes each (R, G, B, A), rows `stride`
 * bytes apart. A NULL pointer or an empty size empties the view. */
void uiImageViewSetPixels(uiImageView *v, const uint8_t *rgba, int width, int height, int stride);
/* What assistive technology announces for the picture. */
void uiImageViewSetDescription(uiImageView *v, const char *description);

/* ---- menus ---- */

typedef struct uiMenu uiMenu;
#define uiMenu(this) ((uiMenu *)(this))
typedef struct uiMenuItem uiMenuItem;
#define uiMenuItem(this) ((uiMenuItem *)(this))

uiMenu *uiNewMenu(const char *name);
/* "@macCut", "@macCopy", "@macPaste" and "@macSelectAll" become the standard
 * editing items (Ctrl+X/C/V/A on the focused entry); any other name makes an
 * ordinary item. */
uiMenuItem *uiMenuAppendItem(uiMenu *m, const char *name);
void uiMenuAppendSeparator(uiMenu *m);
void uiMenuItemEnable(uiMenuItem *i);
void uiMenuItemDisable(uiMenuItem *i);
void uiMenuItemOnClicked(uiMenuItem *i, void (*f)(uiMenuItem *sender, uiWindow *window, void *senderData), void *data);

/* ---- file chooser and message boxes (modal over parent, return when dismissed) ---- */

/* The chosen file's path, or NULL when cancelled; free with uiFreeText. */
char *uiOpenFile(uiWindow *parent);

void uiMsgBox(uiWindow *parent, const char *title, const char *description);
void uiMsgBoxError(uiWindow *parent, const char *title, const char *description);
/* A yes/no question; 1 when the user answered yes, 0 for no or a closed box. */
int uiMsgBoxQuestion(uiWindow *parent, const char *title, const char *description);

#ifdef __cplusplus
}
#endif

#endif
