// Labels, one-line entries and multi-line entries.
#include "internal.h"

namespace {

void on_entry_changed(GtkEditable*, gpointer p) {
  auto* e = static_cast<uiEntry*>(p);
  e->changed.fire(e);
}

void on_entry_activated(GtkEntry*, gpointer p) {
  auto* e = static_cast<uiEntry*>(p);
  e->activated.fire(e);
}

void on_buffer_changed(GtkTextBuffer*, gpointer p) {
  auto* e = static_cast<uiMultilineEntry*>(p);
  e->changed.fire(e);
}

GtkTextView* view_of(uiMultilineEntry* e) { return GTK_TEXT_VIEW(e->inner); }

}  // namespace

extern "C" {

uiLabel* uiNewLabel(const char* text) {
  GtkWidget* w = gtk_label_new(korvane_ui::valid_text(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(w), 0.0f);
  return new uiLabel(w);
}

char* uiLabelText(uiLabel* l) { return korvane_ui::copy_text(gtk_label_get_text(GTK_LABEL(l->widget))); }

void uiLabelSetText(uiLabel* l, const char* text) {
  gtk_label_set_text(GTK_LABEL(l->widget), korvane_ui::valid_text(text).c_str());
  korvane_ui::refresh_label_target(l);
}

uiEntry* uiNewEntry(void) {
  GtkWidget* w = gtk_entry_new();
  auto* e = new uiEntry(w);
  e->changed.signal_id = g_signal_connect(w, "changed", G_CALLBACK(on_entry_changed), e);
  e->activated.signal_id = g_signal_connect(w, "activate", G_CALLBACK(on_entry_activated), e);
  return e;
}

char* uiEntryText(uiEntry* e) { return korvane_ui::copy_text(gtk_entry_get_text(GTK_ENTRY(e->widget))); }

void uiEntrySetText(uiEntry* e, const char* text) {
  const std::string t = korvane_ui::valid_text(text);
  korvane_ui::quietly(G_OBJECT(e->widget), e->changed, [&] {
    gtk_entry_set_text(GTK_ENTRY(e->widget), t.c_str());
    // Typing continues after the new text.
    gtk_editable_set_position(GTK_EDITABLE(e->widget), -1);
  });
}

void uiEntryOnChanged(uiEntry* e, void (*f)(uiEntry*, void*), void* data) {
  e->changed.fn = f;
  e->changed.data = data;
}

void uiEntryOnActivated(uiEntry* e, void (*f)(uiEntry*, void*), void* data) {
  e->activated.fn = f;
  e->activated.data = data;
}

int uiEntryReadOnly(uiEntry* e) { return gtk_editable_get_editable(GTK_EDITABLE(e->widget)) ? 0 : 1; }

void uiEntrySetReadOnly(uiEntry* e, int readonly) {
  gtk_editable_set_editable(GTK_EDITABLE(e->widget), readonly ? FALSE : TRUE);
}

uiMultilineEntry* uiNewMultilineEntry(void) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_widget_show(view);
  auto* e = new uiMultilineEntry(scroller);
  e->inner = view;
  e->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  e->changed.signal_id = g_signal_connect(e->buffer, "changed", G_CALLBACK(on_buffer_changed), e);
  return e;
}

char* uiMultilineEntryText(uiMultilineEntry* e) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(e->buffer, &start, &end);
  return gtk_text_buffer_get_text(e->buffer, &start, &end, TRUE);
}

void uiMultilineEntrySetText(uiMultilineEntry* e, const char* text) {
  const std::string t = korvane_ui::valid_text(text);
  korvane_ui::quietly(G_OBJECT(e->buffer), e->changed,
                      [&] { gtk_text_buffer_set_text(e->buffer, t.c_str(), static_cast<gint>(t.size())); });
  // A new text is read from its beginning.
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(e->buffer, &start);
  gtk_text_buffer_place_cursor(e->buffer, &start);
}

void uiMultilineEntryAppend(uiMultilineEntry* e, const char* text) {
  const std::string t = korvane_ui::valid_text(text);
  korvane_ui::quietly(G_OBJECT(e->buffer), e->changed, [&] {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(e->buffer, &end);
    gtk_text_buffer_insert(e->buffer, &end, t.c_str(), static_cast<gint>(t.size()));
  });
}

void uiMultilineEntryOnChanged(uiMultilineEntry* e, void (*f)(uiMultilineEntry*, void*), void* data) {
  e->changed.fn = f;
  e->changed.data = data;
}

int uiMultilineEntryReadOnly(uiMultilineEntry* e) { return gtk_text_view_get_editable(view_of(e)) ? 0 : 1; }

void uiMultilineEntrySetReadOnly(uiMultilineEntry* e, int readonly) {
  gtk_text_view_set_editable(view_of(e), readonly ? FALSE : TRUE);
  // A blinking cursor would suggest the text can be typed into.
  gtk_text_view_set_cursor_visible(view_of(e), readonly ? FALSE : TRUE);
}

}  // extern "C"
