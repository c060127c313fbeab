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

gboolean on_text_key(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* e = static_cast<uiMultilineEntry*>(p);
  if (e->submit.fn == nullptr) return FALSE;
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_ISO_Enter) {
    return FALSE;
  }
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods != 0) return FALSE;  // Shift+Enter: a new line, as always
  // Enter ending an input method's composition belongs to the input method.
  if (gtk_text_view_im_context_filter_keypress(view_of(e), event)) return TRUE;
  // Like a button's click, run after the key's own emission, so a handler
  // that opens a message box does not run inside it.
  korvane_ui::defer(e->widget, [](GtkWidget* w) {
    if (auto* m = static_cast<uiMultilineEntry*>(korvane_ui::control_of(w))) m->submit.fire(m);
  });
  return TRUE;
}

// Whether the reader is at (or within a few pixels of) the end of the text.
bool at_bottom(GtkAdjustment* adj) {
  const double last = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj);
  return gtk_adjustment_get_value(adj) >= last - 4.0;
}

GtkAdjustment* vertical_of(uiMultilineEntry* e) {
  return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(e->widget));
}

// Scrolling by the reader decides whether new text is followed.
void on_scrolled(GtkAdjustment* adj, gpointer p) { static_cast<uiMultilineEntry*>(p)->following = at_bottom(adj); }

// The text's height grows in steps while new lines are laid out in the
// background; a follower is kept at the end through every step.
void on_extent_changed(GtkAdjustment* adj, gpointer p) {
  if (!static_cast<uiMultilineEntry*>(p)->following) return;
  gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
}

}  // namespace

extern "C" {

uiLabel* uiNewLabel(const char* text) {
  GtkWidget* w = gtk_label_new(korvane_ui::valid_text(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(w), 0.0f);
  // A long name or address must not widen the window; assistive technology
  // still reads the whole text.
  gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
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
  // Tab moves on to the next control instead of trapping the keyboard here.
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), FALSE);
  gtk_container_add(GTK_CONTAINER(scroller), view);
  gtk_widget_show(view);
  auto* e = new uiMultilineEntry(scroller);
  e->inner = view;
  e->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(e->buffer, &end);
  e->end_mark = gtk_text_buffer_create_mark(e->buffer, nullptr, &end, FALSE);
  e->changed.signal_id = g_signal_connect(e->buffer, "changed", G_CALLBACK(on_buffer_changed), e);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_text_key), e);
  g_signal_connect(vertical_of(e), "value-changed", G_CALLBACK(on_scrolled), e);
  g_signal_connect(vertical_of(e), "changed", G_CALLBACK(on_extent_changed), e);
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
  e->following = false;
  GtkTextIter start;
  gtk_text_buffer_get_start_iter(e->buffer, &start);
  gtk_text_buffer_place_cursor(e->buffer, &start);
}

void uiMultilineEntryAppend(uiMultilineEntry* e, const char* text) {
  const std::string t = korvane_ui::valid_text(text);
  const bool follow = e->following || at_bottom(vertical_of(e));
  e->following = follow;
  korvane_ui::quietly(G_OBJECT(e->buffer), e->changed, [&] {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(e->buffer, &end);
    gtk_text_buffer_insert(e->buffer, &end, t.c_str(), static_cast<gint>(t.size()));
  });
  // Inserting at the end leaves the scroll position alone, which keeps the
  // place of a reader who scrolled up. A mark (not an iterator) is scrolled
  // to, so the scroll waits for the new lines' layout; on_extent_changed
  // keeps up with the layout after that.
  if (follow) gtk_text_view_scroll_to_mark(view_of(e), e->end_mark, 0.0, FALSE, 0.0, 1.0);
}

void uiMultilineEntryOnChanged(uiMultilineEntry* e, void (*f)(uiMultilineEntry*, void*), void* data) {
  e->changed.fn = f;
  e->changed.data = data;
}

void uiMultilineEntryOnSubmit(uiMultilineEntry* e, void (*f)(uiMultilineEntry*, void*), void* data) {
  e->submit.fn = f;
  e->submit.data = data;
}

int uiMultilineEntryReadOnly(uiMultilineEntry* e) { return gtk_text_view_get_editable(view_of(e)) ? 0 : 1; }

void uiMultilineEntrySetReadOnly(uiMultilineEntry* e, int readonly) {
  gtk_text_view_set_editable(view_of(e), readonly ? FALSE : TRUE);
  // A blinking cursor would suggest the text can be typed into.
  gtk_text_view_set_cursor_visible(view_of(e), readonly ? FALSE : TRUE);
}

}  // extern "C"
