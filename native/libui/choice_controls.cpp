// Combo boxes and buttons.
#include "internal.h"

namespace {

void on_combo_changed(GtkComboBox*, gpointer p) {
  auto* c = static_cast<uiCombobox*>(p);
  c->selected.fire(c);
}

// The handle is looked up when the deferred call runs, not captured at the click. If the button
// was destroyed in between, its handle entry has been cleared, control_of gives nullptr and the
// click is dropped.
void on_clicked(GtkButton* button, gpointer) {
  korvane_ui::defer(GTK_WIDGET(button), [](GtkWidget* w) {
    if (auto* b = static_cast<uiButton*>(korvane_ui::control_of(w))) b->clicked.fire(b);
  });
}

}  // namespace

// A reference exists here only if the combo box is destroyed while its edits are held; letting go
// of the items releases it otherwise.
uiCombobox::~uiCombobox() {
  if (held != nullptr) g_object_unref(held);
}

extern "C" {

uiCombobox* uiNewCombobox(void) {
  GtkWidget* w = gtk_combo_box_text_new();
  // Items that do not fit are shortened, so a long name cannot widen the window.
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(w));
  for (GList* i = cells; i != nullptr; i = i->next) {
    if (GTK_IS_CELL_RENDERER_TEXT(i->data)) g_object_set(i->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
  }
  g_list_free(cells);
  auto* c = new uiCombobox(w);
  // quietly blocks the signal by this id, so only the user's own choices reach the callback, not
  // changes made through the functions below.
  c->selected.signal_id = g_signal_connect(w, "changed", G_CALLBACK(on_combo_changed), c);
  return c;
}

// The index -1 is out of range for uiComboboxInsertAt, which then adds the item at the end.
void uiComboboxAppend(uiCombobox* c, const char* text) { uiComboboxInsertAt(c, -1, text); }

void uiComboboxClear(uiCombobox* c) {
  // Clearing also drops the selection, which would otherwise be reported as if the user had
  // changed it.
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected, [&] { gtk_list_store_clear(korvane_ui::items_of(c)); });
}

int uiComboboxNumItems(uiCombobox* c) {
  // With no parent given, this counts the top-level rows. It also works while the items are held,
  // since items_of then returns the held store.
  return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(korvane_ui::items_of(c)), nullptr);
}

// Gives -1 when nothing is selected, and also while the items are held, because the widget then
// has no model.
int uiComboboxSelected(uiCombobox* c) { return gtk_combo_box_get_active(GTK_COMBO_BOX(c->widget)); }

void uiComboboxSetSelected(uiCombobox* c, int index) {
  if (c->held != nullptr) return;  // nothing to select in while the items are held
  // Out-of-range positions select nothing rather than failing.
  const int i = index >= 0 && index < uiComboboxNumItems(c) ? index : -1;
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected, [&] { gtk_combo_box_set_active(GTK_COMBO_BOX(c->widget), i); });
}

void uiComboboxOnSelected(uiCombobox* c, void (*f)(uiCombobox*, void*), void* data) {
  c->selected.fn = f;
  c->selected.data = data;
}

void uiComboboxInsertAt(uiCombobox* c, int index, const char* text) {
  GtkListStore* store = korvane_ui::items_of(c);
  // With 3 items, index 1 inserts before the second, 3 lands at the end, and 4 or a negative index
  // becomes -1, which also appends.
  const int at = index < 0 || index > uiComboboxNumItems(c) ? -1 : index;
  // A combo box text's items are its model's first column.
  gtk_list_store_insert_with_values(store, nullptr, at, 0, korvane_ui::valid_text(text).c_str(), -1);
}

void uiComboboxDelete(uiCombobox* c, int index) {
  GtkListStore* store = korvane_ui::items_of(c);
  GtkTreeIter iter;
  // GTK requires a non-negative position, so that is tested first; a position past the last item
  // makes the lookup fail, and nothing is removed.
  if (index < 0 || !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, index)) return;
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected, [&] { gtk_list_store_remove(store, &iter); });
}

void uiComboboxSetItemText(uiCombobox* c, int index, const char* text) {
  GtkListStore* store = korvane_ui::items_of(c);
  GtkTreeIter iter;
  if (index < 0 || !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &iter, nullptr, index)) return;
  // The row is changed in place, so item positions stay as they were.
  gtk_list_store_set(store, &iter, 0, korvane_ui::valid_text(text).c_str(), -1);
}

void uiComboboxPopUpAsList(uiCombobox* c) {
  // Built on the first call and then shared by every combo box that asks for the list look; it is
  // kept until the program ends.
  static GtkCssProvider* as_list = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "* { -GtkComboBox-appears-as-list: 1; }", -1, nullptr);
    return p;
  }();
  gtk_style_context_add_provider(gtk_widget_get_style_context(c->widget), GTK_STYLE_PROVIDER(as_list),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // A fixed cell size: the selector is not sized by measuring every item
  // (thousands of text layouts on each change); longer items are shortened.
  PangoLayout* layout = gtk_widget_create_pango_layout(c->widget, "0000000000000000000000000000000000");
  // The pixel size of the sample line of zeros becomes the size of every cell, whatever its item
  // says.
  int width = 0;
  int height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(c->widget));
  for (GList* i = cells; i != nullptr; i = i->next) {
    int xpad = 0;
    int ypad = 0;
    gtk_cell_renderer_get_padding(GTK_CELL_RENDERER(i->data), &xpad, &ypad);
    // Padding applies on both sides, so it counts twice: a 200 px sample with 2 px of horizontal
    // padding gives a 204 px cell.
    gtk_cell_renderer_set_fixed_size(GTK_CELL_RENDERER(i->data), width + 2 * xpad, height + 2 * ypad);
  }
  g_list_free(cells);
}

void uiComboboxHoldEdits(uiCombobox* c, int hold) {
  // Asking for the state already in force does nothing. A second hold would otherwise find no
  // model on the widget to keep.
  if ((hold != 0) == (c->held != nullptr)) return;
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected, [&] {
    if (hold != 0) {
      // The reference is taken before the model comes off, as the combo box may own the only other
      // one and the store would be freed with it.
      c->held = GTK_LIST_STORE(g_object_ref(gtk_combo_box_get_model(GTK_COMBO_BOX(c->widget))));
      gtk_combo_box_set_model(GTK_COMBO_BOX(c->widget), nullptr);
    } else {
      // The combo box takes its own reference to the store first; only then is ours released. The
      // selection was lost when the model came off, so the caller has to select again.
      gtk_combo_box_set_model(GTK_COMBO_BOX(c->widget), GTK_TREE_MODEL(c->held));
      g_object_unref(c->held);
      c->held = nullptr;
    }
  });
}

uiButton* uiNewButton(const char* text) {
  GtkWidget* w = gtk_button_new_with_label(korvane_ui::valid_text(text).c_str());
  auto* b = new uiButton(w);
  // No user data is needed, as on_clicked finds the handle through the widget.
  b->clicked.signal_id = g_signal_connect(w, "clicked", G_CALLBACK(on_clicked), nullptr);
  return b;
}

// The caller owns the returned copy and releases it with uiFreeText.
char* uiButtonText(uiButton* b) { return korvane_ui::copy_text(gtk_button_get_label(GTK_BUTTON(b->widget))); }

void uiButtonSetText(uiButton* b, const char* text) {
  gtk_button_set_label(GTK_BUTTON(b->widget), korvane_ui::valid_text(text).c_str());
}

// One callback is kept, so a new one replaces the last; a null f silences the button, because fire
// checks for it.
void uiButtonOnClicked(uiButton* b, void (*f)(uiButton*, void*), void* data) {
  b->clicked.fn = f;
  b->clicked.data = data;
}

}  // extern "C"
