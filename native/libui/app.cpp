// Start-up, main loop, timers, cross-thread calls and the quit request.
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

struct Callback {
  int (*fn)(void*) = nullptr;
  void* data = nullptr;
};

Callback should_quit;
bool initialised = false;
// Set when uiQuit is called while no main loop runs. The next uiMain clears it and returns at
// once, so an early quit is not lost.
bool quit_before_main = false;
guint signal_sources[3] = {0, 0, 0};

gboolean on_signal(gpointer) {
  korvane_ui::request_quit();
  // The watch stays installed because the should-quit handler may refuse by returning 0, and a
  // later signal must be able to ask again.
  return G_SOURCE_CONTINUE;
}

struct TimerCall {
  int (*fn)(void*);
  void* data;
};

gboolean on_timer(gpointer p) {
  auto* t = static_cast<TimerCall*>(p);
  // A callback that returns 0 ends its timer, and removing the source then runs free_timer on the
  // TimerCall.
  return t->fn(t->data) != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void free_timer(gpointer p) { delete static_cast<TimerCall*>(p); }

struct QueuedCall {
  void (*fn)(void*);
  void* data;
};

gboolean on_queued(gpointer p) {
  auto* q = static_cast<QueuedCall*>(p);
  q->fn(q->data);
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, so the QueuedCall is freed after its single run.
void free_queued(gpointer p) { delete static_cast<QueuedCall*>(p); }

}  // namespace

namespace korvane_ui {

std::string valid_text(const char* text) {
  if (text == nullptr) return {};
  // The -1 means the text ends at its NUL; invalid bytes are replaced rather than cutting the text
  // short.
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

char* copy_text(const char* text) { return g_strdup(text != nullptr ? text : ""); }

void request_quit() {
  // Without a handler nobody objects, so the request ends the main loop.
  if (should_quit.fn == nullptr || should_quit.fn(should_quit.data) != 0) uiQuit();
}

}  // namespace korvane_ui

extern "C" {

const char* uiInit(uiInitOptions*) {
  if (initialised) return nullptr;
  if (!gtk_init_check(nullptr, nullptr)) {
    // Allocated with GLib because uiFreeInitError releases it with g_free.
    return g_strdup("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  initialised = true;
  const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) signal_sources[i] = g_unix_signal_add(signals[i], on_signal, nullptr);
  korvane_ui::watch_session_end();
  korvane_ui::use_application_icon();
  return nullptr;
}

void uiUninit(void) {
  if (!initialised) return;
  for (guint& id : signal_sources) {
    // Zeroed ids keep a source from being removed twice.
    if (id != 0) g_source_remove(id);
    id = 0;
  }
  korvane_ui::stop_watching_session_end();
  should_quit = {};
  initialised = false;
}

void uiFreeInitError(const char* err) { g_free(const_cast<char*>(err)); }

void uiFreeText(char* text) { g_free(text); }

void uiMain(void) {
  if (quit_before_main) {
    quit_before_main = false;
    return;
  }
  gtk_main();
}

void uiQuit(void) {
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quit_before_main = true;
  }
}

void uiQueueMain(void (*f)(void*), void* data) {
  if (f == nullptr) return;
  // Default priority ranks above GTK's redraw work, so steady repainting cannot starve queued
  // calls.
  g_idle_add_full(G_PRIORITY_DEFAULT, on_queued, new QueuedCall{f, data}, free_queued);
}

void uiTimer(int milliseconds, int (*f)(void*), void* data) {
  if (f == nullptr) return;
  // Converted directly, -1 would become a huge unsigned delay; here it becomes 0.
  const guint interval = milliseconds > 0 ? static_cast<guint>(milliseconds) : 0;
  g_timeout_add_full(G_PRIORITY_DEFAULT, interval, on_timer, new TimerCall{f, data}, free_timer);
}

void uiOnShouldQuit(int (*f)(void*), void* data) { should_quit = {f, data}; }

}  // extern "C"
