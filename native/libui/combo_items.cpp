// A selector's items replaced in one go. Edits to the items, even with the
// model taken off the combo box, still reach its pop-up list (which keeps the
// old model) and that list's accessible, one signal per row; a fresh store
// handed over replaces both at the cost of one change.
#include "internal.h"

extern "C" {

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
