// A small program on the widget layer for the tests: it checks what it can
// see itself (programmatic changes firing no handler, timers, uiQueueMain
// from another thread) and reports every user-driven event on stdout, one
// line each, for the driver that operates its windows from outside.
#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "ui.h"

namespace {

// Builds three windows, checks the widget layer from inside, then runs the event loop and prints
// what the user-driven handlers see. The self-checks run between build() and uiMain() and depend
// on their order, because later ones use the text and flags that earlier ones leave in the
// controls. Timers and a worker thread add checks that need the running loop. Handlers share the
// widget pointers and counters below, and the failure count becomes the exit status.
uiWindow* main_window = nullptr;
uiWindow* second_window = nullptr;
uiWindow* log_window = nullptr;
uiCombobox* combo = nullptr;
uiEntry* entry = nullptr;
uiMultilineEntry* notes = nullptr;
uiMultilineEntry* compose = nullptr;
uiMultilineEntry* log_view = nullptr;
uiLabel* status_label = nullptr;
uiCombobox* names = nullptr;
int log_lines = 0;
// Raised by the combo, entry and notes handlers. It must still be 0 after the programmatic
// changes, so that check has to come before any user input.
int handler_calls = 0;
int failures = 0;
int quit_requests = 0;
// Set at the top of main, before the worker exists, so on_queued has a valid id to compare with.
std::thread::id main_thread;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is normally block-buffered; without the flush a driver waiting for a line
  // might not see it until much later.
  std::fflush(stdout);
}

// A failed check is counted and reported but does not stop the run, so the remaining checks still
// give their results.
void check(bool ok, const char* what) {
  if (!ok) ++failures;
  say(std::string(ok ? "check ok " : "check FAILED ") + what);
}

// Takes ownership of a string returned by the layer: the text is copied before it is freed. Null
// becomes an empty string.
std::string take(char* t) {
  std::string s = t != nullptr ? t : "";
  uiFreeText(t);
  return s;
}

void on_combo(uiCombobox* c, void*) {
  ++handler_calls;
  say("selected " + std::to_string(uiComboboxSelected(c)));
}

void on_entry(uiEntry* e, void*) {
  ++handler_calls;
  say("changed " + take(uiEntryText(e)));
}

// Counts without printing, so edits to the notes produce no line for the driver.
void on_notes(uiMultilineEntry*, void*) { ++handler_calls; }

void on_submit(uiMultilineEntry* e, void*) { say("submitted " + take(uiMultilineEntryText(e))); }

// One word without spaces, so there is no word boundary at which it could be wrapped.
const std::string kLongWord(2000, 'W');

// Neither a label nor a selector item may make the window ask for more width.
void check_long_texts_stay_narrow() {
  // The caller owns this list but not the windows in it, so g_list_free releases the list alone.
  GList* windows = gtk_window_list_toplevels();
  int widest = 0;
  uiLabelSetText(status_label, kLongWord.c_str());
  uiComboboxAppend(names, kLongWord.c_str());
  // Selecting the item makes the selector display the long text itself instead of just holding it
  // in its list.
  uiComboboxSetSelected(names, 0);
  for (GList* w = windows; w != nullptr; w = w->next) {
    int min = 0;
    // Asks for the minimum width, the least the window can be shrunk to; the natural width is not
    // needed and is passed as null.
    gtk_widget_get_preferred_width(GTK_WIDGET(w->data), &min, nullptr);
    widest = std::max(widest, min);
  }
  g_list_free(windows);
  check(widest < 800, "a 2,000-character label and selector item leave the windows narrow");
  check(take(uiLabelText(status_label)) == kLongWord, "a shortened label keeps its whole text");
}

// Expects freshly built controls: an empty combo and a handler count of 0. It leaves "three"
// selected, "start" in the entry and the notes read-only with two lines, which the cursor check
// relies on.
void check_programmatic_changes_are_silent() {
  for (const char* item : {"alpha", "beta", "gamma"}) uiComboboxAppend(combo, item);
  check(uiComboboxSelected(combo) == -1, "combobox starts without selection");
  uiComboboxSetSelected(combo, 1);
  check(uiComboboxSelected(combo) == 1, "combobox selects");
  uiComboboxClear(combo);
  check(uiComboboxSelected(combo) == -1 && uiComboboxNumItems(combo) == 0, "combobox clears");
  for (const char* item : {"one", "two", "three"}) uiComboboxAppend(combo, item);
  // Three items make 0 to 2 the valid positions. Clearing had already removed the selection, so it
  // must still read -1 after the 7.
  uiComboboxSetSelected(combo, 7);
  check(uiComboboxSelected(combo) == -1, "combobox ignores a position out of range");
  uiComboboxSetSelected(combo, 2);

  // The byte 0xFF cannot occur in UTF-8; the expected text has U+FFFD, the bytes EF BF BD, in its
  // place.
  uiEntrySetText(entry, "Bad \xff text");
  check(take(uiEntryText(entry)) == "Bad \xEF\xBF\xBD text", "entry text made valid UTF-8");
  uiEntrySetText(entry, "start");

  uiMultilineEntrySetText(notes, "first line\n");
  uiMultilineEntryAppend(notes, "second line");
  check(take(uiMultilineEntryText(notes)) == "first line\nsecond line", "multi-line text set and appended");
  uiMultilineEntrySetReadOnly(notes, 1);
  check(uiMultilineEntryReadOnly(notes) == 1 && uiEntryReadOnly(entry) == 0, "read-only flags");

  check(handler_calls == 0, "programmatic changes fire no handler");
}

// The text views of the probe's windows, looked up in GTK from outside the layer.
void collect_text_views(GtkWidget* w, std::vector<GtkTextView*>& out) {
  // Walks the widget tree depth first. A text view is itself a container in GTK, so it is recorded
  // before its children are visited.
  if (GTK_IS_TEXT_VIEW(w)) out.push_back(GTK_TEXT_VIEW(w));
  if (!GTK_IS_CONTAINER(w)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c != nullptr; c = c->next) collect_text_views(GTK_WIDGET(c->data), out);
  g_list_free(children);
}

// The layer gives no GTK pointer here, so the notes' view is recognised by its exact text. This
// must therefore run after check_programmatic_changes_are_silent has set that text and made the
// notes read-only.
void check_read_only_text_shows_no_cursor() {
  std::vector<GtkTextView*> views;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) collect_text_views(GTK_WIDGET(w->data), views);
  g_list_free(windows);
  GtkTextView* view = nullptr;
  for (GtkTextView* v : views) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(v);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(b, &start, &end);
    gchar* t = gtk_text_buffer_get_text(b, &start, &end, TRUE);
    if (std::string(t) == "first line\nsecond line") view = v;
    g_free(t);
  }
  // Without a view the cursor queries below have nothing to work on, so this counts as one failure
  // and ends the check.
  if (view == nullptr) return check(false, "the notes' text view found");
  const bool hidden = gtk_text_view_get_cursor_visible(view) == FALSE;
  // Switches to editable and back, which proves that the cursor follows the flag in both
  // directions and leaves the notes read-only as before.
  uiMultilineEntrySetReadOnly(notes, 0);
  const bool shown = gtk_text_view_get_cursor_visible(view) == TRUE;
  uiMultilineEntrySetReadOnly(notes, 1);
  check(hidden && shown && gtk_text_view_get_cursor_visible(view) == FALSE,
        "read-only multi-line text shows no cursor, an editable one does");
}

void check_control_state() {
  uiControlDisable(uiControl(entry));
  const bool off = uiControlEnabled(uiControl(entry)) == 0;
  uiControlEnable(uiControl(entry));
  check(off && uiControlEnabled(uiControl(entry)) == 1, "enable and disable");
  // Must run before any window is shown. The entry already reports visible although its window is
  // not on screen yet.
  check(uiControlVisible(uiControl(entry)) == 1 && uiControlVisible(uiControl(second_window)) == 0,
        "controls shown, windows hidden until shown");
}

// A timer runs until its handler returns zero.
int repeats = 0;
// Calls 1 and 2 return 1 and call 3 returns 0, so repeats settles at 3; a timer that ignored the
// zero would push it to 4 and beyond.
int count_to_three(void*) { return ++repeats < 3 ? 1 : 0; }
// Waits for the third call (a loaded machine may be slow to run the first),
// then one tick more: by then a timer that failed to stop would have run again.
int verdict_ticks = 0;
int third_call_seen_at = -1;
int timer_verdict(void*) {
  ++verdict_ticks;
  if (repeats >= 3 && third_call_seen_at < 0) third_call_seen_at = verdict_ticks;
  // If the third call is first seen at tick 1, tick 1 returns 1 and tick 2 gives the verdict, 400
  // ms later. If it is never seen, the wait ends at tick 50, about 20 seconds, and the check fails
  // because repeats is below 3.
  if (third_call_seen_at < 0 ? verdict_ticks < 50 : verdict_ticks == third_call_seen_at) return 1;
  check(repeats == 3, "timer repeated while its handler returned non-zero");
  return 0;
}

std::atomic<int> queued{0};
void on_queued(void*) {
  // Calls queued by the worker must arrive on the thread that runs main; one that does not adds a
  // failure.
  if (std::this_thread::get_id() != main_thread) ++failures;
  if (++queued == 100) check(true, "uiQueueMain ran 100 calls on the main thread");
}

// Serves all six buttons and tells them apart by their label, so a label changed in build() must
// be changed here too.
void on_button(uiButton* b, void*) {
  const std::string which = take(uiButtonText(b));
  say("clicked " + which);
  if (which == "Info") {
    uiMsgBox(main_window, "Info Title", "Info text");
    // Printed once the message box call has come back, which tells the driver that the dialog is
    // finished.
    say("msgbox returned");
  } else if (which == "Error") {
    uiMsgBoxError(main_window, "Error Title", "Error text");
    say("msgbox returned");
  } else if (which == "Choose File") {
    char* path = uiOpenFile(main_window);
    // A null path means that no file was chosen. The path is copied into the line before it is
    // freed.
    say(path != nullptr ? "chosen " + std::string(path) : std::string("chosen nothing"));
    uiFreeText(path);
  } else if (which == "Long") {
    uiMsgBox(main_window, "Long", ("Name: " + kLongWord).c_str());
    say("msgbox returned");
  } else if (which == "Append") {
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(++log_lines) + "\n";
    uiMultilineEntryAppend(log_view, lines.c_str());
    say("appended " + std::to_string(log_lines));
  } else if (which == "Toggle") {
    // The entry's state decides the direction for all three controls. It is enabled when the loop
    // starts, so the first click disables entry and notes and shows the second window, and the
    // next click reverses that.
    const bool on = uiControlEnabled(uiControl(entry)) != 0;
    if (on) {
      uiControlDisable(uiControl(entry));
      uiControlDisable(uiControl(notes));
      uiControlShow(uiControl(second_window));
    } else {
      uiControlEnable(uiControl(entry));
      uiControlEnable(uiControl(notes));
      uiControlHide(uiControl(second_window));
    }
  }
}

void on_menu(uiMenuItem*, uiWindow* w, void*) { say("menu Do Thing in " + take(uiWindowTitle(w))); }

int on_should_quit(void*) {
  ++quit_requests;
  say("should-quit " + std::to_string(quit_requests));
  return quit_requests >= 2 ? 1 : 0;  // the first request is refused
}

// Hides the window itself and returns 0 to refuse its destruction, so log_view stays valid and
// Append can go on writing to it.
int on_log_closing(uiWindow* w, void*) {
  say("log closing");
  uiControlHide(uiControl(w));
  return 0;
}

int on_main_closing(uiWindow*, void*) {
  say("closing");
  // Ends the loop, so uiMain returns in main; the 1 below lets the window be destroyed.
  uiQuit();
  return 1;
}

// Menus come first because libui fixes them once a window with a menu bar is created. Handlers are
// attached here, before the self-checks, or the check for silent changes would prove nothing.
void build() {
  uiMenu* file = uiNewMenu("File");
  uiMenuItemOnClicked(uiMenuAppendItem(file, "Do Thing"), on_menu, nullptr);
  uiMenuAppendSeparator(file);
  uiMenuItemDisable(uiMenuAppendItem(file, "Never"));
  uiMenu* edit = uiNewMenu("Edit");
  for (const char* item : {"@macCut", "@macCopy", "@macPaste", "@macSelectAll"}) uiMenuAppendItem(edit, item);

  main_window = uiNewWindow("Widget Probe", 400, 300, 1);
  uiWindowSetMargined(main_window, 1);
  uiWindowOnClosing(main_window, on_main_closing, nullptr);
  uiBox* column = uiNewVerticalBox();
  uiBoxSetPadded(column, 1);
  uiBoxAppend(column, uiControl(uiNewLabel("Peer")), 0);
  combo = uiNewCombobox();
  uiComboboxOnSelected(combo, on_combo, nullptr);
  uiBoxAppend(column, uiControl(combo), 0);
  uiBoxAppend(column, uiControl(uiNewLabel("Notes")), 0);
  notes = uiNewMultilineEntry();
  uiMultilineEntryOnChanged(notes, on_notes, nullptr);
  // The last argument lets a control stretch; notes and compose share the spare height while the
  // rest keep their natural size.
  uiBoxAppend(column, uiControl(notes), 1);
  uiBoxAppend(column, uiControl(uiNewLabel("Compose")), 0);
  compose = uiNewMultilineEntry();
  uiMultilineEntryOnSubmit(compose, on_submit, nullptr);
  uiBoxAppend(column, uiControl(compose), 1);
  uiLabel* name = uiNewLabel("Nick");
  uiBoxAppend(column, uiControl(name), 0);
  entry = uiNewEntry();
  uiEntryOnChanged(entry, on_entry, nullptr);
  uiBoxAppend(column, uiControl(entry), 0);
  uiLabelSetText(name, "Name");  // renaming the label renames the entry
  uiBox* row = uiNewHorizontalBox();
  uiBoxSetPadded(row, 1);
  for (const char* text : {"Info", "Error", "Toggle", "Choose File", "Long", "Append"}) {
    uiButton* b = uiNewButton(text);
    uiButtonOnClicked(b, on_button, nullptr);
    uiBoxAppend(row, uiControl(b), 0);
  }
  uiBoxAppend(column, uiControl(row), 0);
  status_label = uiNewLabel("ok");
  uiBoxAppend(column, uiControl(status_label), 0);
  uiBoxAppend(column, uiControl(uiNewLabel("Names")), 0);
  names = uiNewCombobox();
  uiBoxAppend(column, uiControl(names), 0);
  uiWindowSetChild(main_window, uiControl(column));

  log_window = uiNewWindow("Log", 300, 200, 0);
  uiWindowOnClosing(log_window, on_log_closing, nullptr);
  uiWindowSetCloseOnEscape(log_window, 1);
  uiBox* log_column = uiNewVerticalBox();
  uiBoxAppend(log_column, uiControl(uiNewLabel("Log")), 0);
  log_view = uiNewMultilineEntry();
  // Read-only blocks typing, not uiMultilineEntryAppend, which the Append button uses on this
  // view.
  uiMultilineEntrySetReadOnly(log_view, 1);
  uiBoxAppend(log_column, uiControl(log_view), 1);
  uiWindowSetChild(log_window, uiControl(log_column));

  second_window = uiNewWindow("Second", 200, 100, 0);  // no closing handler: stays open
  uiWindowSetChild(second_window, uiControl(uiNewLabel("second window")));
}

}  // namespace

int main() {
  main_thread = std::this_thread::get_id();
  uiInitOptions options{};
  // uiInit returns null on success. Otherwise the message is printed before it is freed, and the
  // program ends with status 1, as it does after failed checks.
  if (const char* err = uiInit(&options)) {
    say(std::string("init error: ") + err);
    uiFreeInitError(err);
    return 1;
  }
  uiOnShouldQuit(on_should_quit, nullptr);
  build();
  check_programmatic_changes_are_silent();
  check_read_only_text_shows_no_cursor();
  check_control_state();
  check_long_texts_stay_narrow();

  uiTimer(20, count_to_three, nullptr);
  uiTimer(400, timer_verdict, nullptr);
  // Starts before the loop does; the calls it queues are run by uiMain on the main thread.
  std::thread worker([] {
    for (int i = 0; i < 100; ++i) uiQueueMain(on_queued, nullptr);
  });
  // The second window is left hidden on purpose of the Toggle button, which shows it later.
  uiControlShow(uiControl(main_window));
  uiControlShow(uiControl(log_window));
  say("ready");
  uiMain();
  // A std::thread that is still joinable when destroyed terminates the program, so it is joined
  // before main can return.
  worker.join();
  say("main returned, failures " + std::to_string(failures));
  uiUninit();
  return failures == 0 ? 0 : 1;
}
