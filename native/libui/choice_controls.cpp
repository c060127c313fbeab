// Combo boxes and buttons.
#include "internal.h"

namespace {

void on_combo_changed(GtkComboBox*, gpointer p) {
  auto* c = static_cast<uiCombobox*>(p);
  c->selected.fire(c);
}

void on_clicked(GtkButton* button, gpointer) {
  korvane_ui::defer(GTK_WIDGET(button), [](GtkWidget* w) {
    if (auto* b = static_cast<uiButton*>(korvane_ui::control_of(w))) b->clicked.fire(b);
  });
}

}  // namespace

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
  c->selected.signal_id = g_signal_connect(w, "changed", G_CALLBACK(on_combo_changed), c);
  return c;
}

void uiComboboxAppend(uiCombobox* c, const char* text) {
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c->widget), korvane_ui::valid_text(text).c_str());
}

void uiComboboxClear(uiCombobox* c) {
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected,
                      [&] { gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(c->widget)); });
}

int uiComboboxNumItems(uiCombobox* c) {
  return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(c->widget)), nullptr);
}

int uiComboboxSelected(uiCombobox* c) { return gtk_combo_box_get_active(GTK_COMBO_BOX(c->widget)); }

void uiComboboxSetSelected(uiCombobox* c, int index) {
  // Out-of-range positions select nothing rather than failing.
  const int i = index >= 0 && index < uiComboboxNumItems(c) ? index : -1;
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected,
                      [&] { gtk_combo_box_set_active(GTK_COMBO_BOX(c->widget), i); });
}

void uiComboboxOnSelected(uiCombobox* c, void (*f)(uiCombobox*, void*), void* data) {
  c->selected.fn = f;
  c->selected.data = data;
}

void uiComboboxInsertAt(uiCombobox* c, int index, const char* text) {
  const int at = index < 0 || index > uiComboboxNumItems(c) ? -1 : index;
  gtk_combo_box_text_insert_text(GTK_COMBO_BOX_TEXT(c->widget), at, korvane_ui::valid_text(text).c_str());
}

void uiComboboxDelete(uiCombobox* c, int index) {
  if (index < 0 || index >= uiComboboxNumItems(c)) return;
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected,
                      [&] { gtk_combo_box_text_remove(GTK_COMBO_BOX_TEXT(c->widget), index); });
}

void uiComboboxSetItemText(uiCombobox* c, int index, const char* text) {
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(c->widget));
  GtkTreeIter iter;
  if (index < 0 || !gtk_tree_model_iter_nth_child(model, &iter, nullptr, index)) return;
  // A combo box text's model is a list store whose first column is the item's text.
  gtk_list_store_set(GTK_LIST_STORE(model), &iter, 0, korvane_ui::valid_text(text).c_str(), -1);
}

uiButton* uiNewButton(const char* text) {
  GtkWidget* w = gtk_button_new_with_label(korvane_ui::valid_text(text).c_str());
  auto* b = new uiButton(w);
  b->clicked.signal_id = g_signal_connect(w, "clicked", G_CALLBACK(on_clicked), nullptr);
  return b;
}

char* uiButtonText(uiButton* b) { return korvane_ui::copy_text(gtk_button_get_label(GTK_BUTTON(b->widget))); }

void uiButtonSetText(uiButton* b, const char* text) {
  gtk_button_set_label(GTK_BUTTON(b->widget), korvane_ui::valid_text(text).c_str());
}

void uiButtonOnClicked(uiButton* b, void (*f)(uiButton*, void*), void* data) {
  b->clicked.fn = f;
  b->clicked.data = data;
}

}  // extern "C"
