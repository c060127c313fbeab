// The join dialog: one entry for a 16-digit network ID, " Cancel " and " Join ".
#include "join/join.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "join/network_id.h"
#include "ui.h"

namespace korvane {

namespace {

// Shared by the callbacks below, which get no data pointer of their own. They stay null until
// join_main and build_buttons fill them, before uiMain starts handling events.
uiWindow* main_window = nullptr;
uiEntry* network_id_input = nullptr;
uiButton* ok_button = nullptr;

NetworkIdEntered get_network_id_entered() {
  if (network_id_input == nullptr) return {};
  char* text = uiEntryText(network_id_input);
  NetworkIdEntered entered = network_id_entered(text != nullptr ? text : "");
  // uiEntryText hands over a string that the caller must free; by now its characters have been
  // copied into the result.
  uiFreeText(text);
  return entered;
}

void end_silently() { std::exit(0); }

void on_network_id_input_changed(uiEntry*, void*) {
  const NetworkIdEntered id = get_network_id_entered();
  // The button follows the cleaned text, so 16 digits typed with spaces or capitals enable it at
  // once.
  if (is_complete_network_id(id.cleaned)) {
    uiControlEnable(uiControl(ok_button));
  } else {
    uiControlDisable(uiControl(ok_button));
  }
  // Written back only when cleaning changed something, so ordinary typing leaves the entry alone.
  // For example, "12 aG" is replaced by "12a".
  if (id.raw != id.cleaned) uiEntrySetText(network_id_input, id.cleaned.c_str());
}

// The tray reads the line from a pipe; once the tray has gone the write fails
// (SIGPIPE is ignored for that), and the user must hear that nothing was joined.
void tell_join_lost(const std::string& id) {
  const std::string text = "The Korvane tray is no longer running, so network " + id +
                           " was not joined. Start Korvane UI again and join the network from its menu.";
  uiMsgBoxError(main_window, "Network Not Joined", text.c_str());
  std::exit(1);
}

void on_ok_button_clicked(uiButton*, void*) {
  const NetworkIdEntered id = get_network_id_entered();
  // Enter in the entry also leads here, and a disabled button does not stop that, so the ID is
  // checked again.
  if (!is_complete_network_id(id.cleaned)) return;
  const std::string line = join_result_line(id.cleaned);
  // The line is 24 bytes: 7 for "!!!JOIN", 16 for the ID and 1 for the line feed.
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // Output to a pipe is buffered, so fwrite can succeed with the reader gone and only the flush
  // reveals it. The flush stands first in the condition so that it runs in either case.
  if (std::fflush(stdout) != 0 || !written) tell_join_lost(id.cleaned);
  std::exit(0);
}

// Enter in the entry presses " Join ", which acts only on a complete ID.
void on_network_id_input_activated(uiEntry*, void*) { on_ok_button_clicked(ok_button, nullptr); }

void on_cancel_button_clicked(uiButton*, void*) { end_silently(); }

int on_window_close(uiWindow*, void*) {
  end_silently();
  return 0;
}

int on_should_quit(void*) {
  end_silently();
  return 0;
}

// Keeps the loop waking up regularly, so quit requests are served promptly.
int on_timer(void*) { return 1; }

uiBox* build_buttons() {
  uiBox* row = uiNewHorizontalBox();
  uiBoxSetPadded(row, 1);
  // An empty stretchy box takes up the spare width and pushes both buttons to the right.
  uiBoxAppend(row, uiControl(uiNewHorizontalBox()), 1);
  uiButton* cancel = uiNewButton(" Cancel ");
  uiButtonOnClicked(cancel, on_cancel_button_clicked, nullptr);
  uiBoxAppend(row, uiControl(cancel), 0);
  ok_button = uiNewButton(" Join ");
  uiButtonOnClicked(ok_button, on_ok_button_clicked, nullptr);
  // The entry starts empty, so the button starts disabled; the change handler enables it.
  uiControlDisable(uiControl(ok_button));
  uiBoxAppend(row, uiControl(ok_button), 0);
  return row;
}

}  // namespace

void join_main() {
  // Has to come before the first write: by default the signal would end the process before the
  // failed write could be reported.
  std::signal(SIGPIPE, SIG_IGN);
  uiInitOptions options{};
  if (const char* err = uiInit(&options)) {
    // Goes to stderr because stdout carries the result line.
    std::fprintf(stderr, "join_prompt: cannot start the window: %s\n", err);
    uiFreeInitError(err);
    std::exit(1);
  }

  // libui requires menus to be created before the first window.
  uiMenu* edit = uiNewMenu("Edit");
  for (const char* item : {"@macCut", "@macCopy", "@macPaste", "@macSelectAll"}) uiMenuAppendItem(edit, item);
  uiOnShouldQuit(on_should_quit, nullptr);

  main_window = uiNewWindow("Join Korvane Network", 350, 100, 1);
  uiWindowSetMargined(main_window, 1);
  uiWindowOnClosing(main_window, on_window_close, nullptr);

  uiBox* column = uiNewVerticalBox();
  uiBoxSetPadded(column, 1);
  uiBoxAppend(column, uiControl(uiNewLabel("Enter 16-digit Network ID to Join:")), 0);
  network_id_input = uiNewEntry();
  uiEntrySetReadOnly(network_id_input, 0);
  uiEntryOnChanged(network_id_input, on_network_id_input_changed, nullptr);
  uiEntryOnActivated(network_id_input, on_network_id_input_activated, nullptr);
  uiBoxAppend(column, uiControl(network_id_input), 0);
  uiBoxAppend(column, uiControl(build_buttons()), 0);
  uiWindowSetChild(main_window, uiControl(column));

  // Fires every 250 ms, and goes on repeating because on_timer returns 1.
  uiTimer(250, on_timer, nullptr);
  uiControlShow(uiControl(main_window));
  uiMain();
  uiUninit();
}

}  // namespace korvane
