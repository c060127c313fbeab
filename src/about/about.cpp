// The About box: the product text in a read-only scrolled text and " Ok ".
#include "about/about.h"

#include <cstdio>
#include <cstdlib>

#include "about/about_text.h"
#include "ui.h"

#ifndef KORVANE_VERSION
// Used when the build passes no version; the box then reads "Korvane UI unknown".
#define KORVANE_VERSION "unknown"
#endif

namespace korvane {

namespace {

void on_ok_button_clicked(uiButton*, void*) { std::exit(0); }

int on_window_close(uiWindow*, void*) {
  std::exit(0);
  return 0;
}

int on_should_quit(void*) {
  std::exit(0);
  return 0;
}

}  // namespace

void about_main(const std::string& version) {
  uiInitOptions options{};
  // uiInit returns null on success, otherwise an error string that has to be given back through
  // uiFreeInitError, so it is printed first.
  if (const char* err = uiInit(&options)) {
    std::printf("libui init error: %s\n", err);
    std::fflush(stdout);
    uiFreeInitError(err);
    std::exit(1);
  }
  uiOnShouldQuit(on_should_quit, nullptr);

  uiWindow* window = uiNewWindow("About Korvane UI", 500, 250, 0);
  uiWindowSetMargined(window, 0);
  uiWindowOnClosing(window, on_window_close, nullptr);

  uiBox* column = uiNewVerticalBox();
  uiBoxSetPadded(column, 0);
  uiMultilineEntry* text = uiNewMultilineEntry();
  uiMultilineEntrySetReadOnly(text, 1);
  uiMultilineEntrySetText(text, about_text(KORVANE_VERSION, version).c_str());
  // The last argument 1 makes the text stretchy, so it takes the height left over; the button
  // below gets 0 and keeps its own height.
  uiBoxAppend(column, uiControl(text), 1);
  uiButton* ok = uiNewButton(" Ok ");
  uiButtonOnClicked(ok, on_ok_button_clicked, nullptr);
  uiBoxAppend(column, uiControl(ok), 0);

  uiWindowSetChild(window, uiControl(column));
  uiControlShow(uiControl(window));
  uiMain();
  // The handlers above call exit directly, so this runs only if uiMain returns by itself.
  uiUninit();
}

}  // namespace korvane
