// A selector's items replaced in one go. Edits to the items, even with the
// model taken off the combo box, still reach its pop-up list (which keeps the
// old model) and that list's accessible, one signal per row; a fresh store
// handed over replaces both at the cost of one change.
#include "internal.h"

extern "C" {

void uiComboboxSizeByShownItem(uiCombobox* c) {
  // A combo box sizes its shown item to fit every item of the model, going
  // through all of them on each layout after a change; with fixed-size cells
  // the shown item alone gives the same size.
  GtkWidget* shown = gtk_bin_get_child(GTK_BIN(c->widget));
  if (GTK_IS_CELL_VIEW(shown)) gtk_cell_view_set_fit_model(GTK_CELL_VIEW(shown), FALSE);
}

void uiComboboxSetItems(uiCombobox* c, const char* const* texts, int count) {
  // The columns of a combo box text's own store: the item, then its id.
  GtkListStore* fresh = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
  for (int i = 0; i < count; ++i) {
    gtk_list_store_insert_with_values(fresh, nullptr, -1, 0, korvane_ui::valid_text(texts[i]).c_str(), -1);
  }
  if (c->held != nullptr) {
    // Held items stay off the widget until they are let go.
    g_object_unref(c->held);
    c->held = fresh;
    return;
  }
  korvane_ui::quietly(G_OBJECT(c->widget), c->selected,
                      [&] { gtk_combo_box_set_model(GTK_COMBO_BOX(c->widget), GTK_TREE_MODEL(fresh)); });
  g_object_unref(fresh);  // the combo box holds its own reference
}

}  // extern "C"
