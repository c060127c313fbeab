// List views: a tree view over a one-column list store, in fixed-height mode
// so that only the rows on screen are measured however long the list grows.
#include "internal.h"

namespace {

constexpr int kTextColumn = 0;

void on_selection_changed(GtkTreeSelection*, gpointer p) {
  auto* l = static_cast<uiListView*>(p);
  l->selected.fire(l);
}

GtkTreeView* tree_of(uiListView* l) { return GTK_TREE_VIEW(l->inner); }

GtkCellRenderer* text_cell(GtkTreeView* tree) {
  GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, 0);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
  auto* cell = cells != nullptr ? GTK_CELL_RENDERER(cells->data) : nullptr;
  g_list_free(cells);
  return cell;
}

// Every row is two lines high, measured in the view's own font: a row's
// height never depends on its text, which fixed-height mode requires.
void fit_row_height(GtkWidget* widget, gpointer) {
  GtkTreeView* tree = GTK_TREE_VIEW(widget);
  GtkCellRenderer* cell = text_cell(tree);
  if (cell == nullptr) return;
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, "Ag\nAg");
  int height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &height);
  g_object_unref(layout);
  int ypad = 0;
  gtk_cell_renderer_get_padding(cell, nullptr, &ypad);
  gtk_cell_renderer_set_fixed_size(cell, -1, height + 2 * ypad);
  gtk_tree_view_columns_autosize(tree);
}

bool row_iter(uiListView* l, int index, GtkTreeIter* iter) {
  return index >= 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(l->store), iter, nullptr, index) != FALSE;
}

}  // namespace

uiListView::~uiListView() { g_object_unref(store); }

extern "C" {

uiListView* uiNewListView(void) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  GtkWidget* tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree), FALSE);
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree), FALSE);
  GtkCellRenderer* cell = gtk_cell_renderer_text_new();
  // Texts that do not fit are shortened, so a long name cannot widen the window.
  g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
  GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes("", cell, "text", kTextColumn, nullptr);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_expand(column, TRUE);
  gtk_tree_view_append_column(GTK_TREE_VIEW(tree), column);
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(tree), TRUE);
  fit_row_height(tree, nullptr);
  g_signal_connect(tree, "style-updated", G_CALLBACK(fit_row_height), nullptr);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree));
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
  gtk_container_add(GTK_CONTAINER(scroller), tree);
  gtk_widget_show(tree);
  auto* l = new uiListView(scroller);
  l->inner = tree;
  l->store = store;
  l->selected.signal_id = g_signal_connect(selection, "changed", G_CALLBACK(on_selection_changed), l);
  return l;
}

int uiListViewNumRows(uiListView* l) { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(l->store), nullptr); }

void uiListViewInsertAt(uiListView* l, int index, const char* text) {
  const std::string valid = korvane_ui::valid_text(text);
  const int at = index < 0 || index > uiListViewNumRows(l) ? -1 : index;
  korvane_ui::quietly(G_OBJECT(gtk_tree_view_get_selection(tree_of(l))), l->selected, [&] {
    gtk_list_store_insert_with_values(l->store, nullptr, at, kTextColumn, valid.c_str(), -1);
  });
}

void uiListViewDelete(uiListView* l, int index) {
  GtkTreeIter iter;
  if (!row_iter(l, index, &iter)) return;
  // Removing the selected row is the program's doing, not the user's.
  korvane_ui::quietly(G_OBJECT(gtk_tree_view_get_selection(tree_of(l))), l->selected,
                      [&] { gtk_list_store_remove(l->store, &iter); });
}

void uiListViewSetRowText(uiListView* l, int index, const char* text) {
  GtkTreeIter iter;
  if (!row_iter(l, index, &iter)) return;
  gtk_list_store_set(l->store, &iter, kTextColumn, korvane_ui::valid_text(text).c_str(), -1);
}

void uiListViewClear(uiListView* l) {
  korvane_ui::quietly(G_OBJECT(gtk_tree_view_get_selection(tree_of(l))), l->selected,
                      [&] { gtk_list_store_clear(l->store); });
}

int uiListViewSelected(uiListView* l) {
  if (l->held) return -1;
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(tree_of(l)), &model, &iter)) return -1;
  GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
  const int index = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  return index;
}

void uiListViewSetSelected(uiListView* l, int index) {
  if (l->held) return;  // nothing to select in while the rows are held
  GtkTreeSelection* selection = gtk_tree_view_get_selection(tree_of(l));
  GtkTreeIter iter;
  const bool exists = row_iter(l, index, &iter);
  korvane_ui::quietly(G_OBJECT(selection), l->selected, [&] {
    if (!exists) {
      gtk_tree_selection_unselect_all(selection);
      return;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
    // The cursor follows, so the keyboard moves on from the selected row.
    gtk_tree_view_set_cursor(tree_of(l), path, nullptr, FALSE);
    gtk_tree_selection_select_iter(selection, &iter);
    if (gtk_widget_get_realized(l->inner)) gtk_tree_view_scroll_to_cell(tree_of(l), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
  });
}

void uiListViewHoldEdits(uiListView* l, int hold) {
  if ((hold != 0) == l->held) return;
  l->held = hold != 0;
  // Without a model the view neither measures nor announces each edit; it
  // takes the rows back in one go.
  korvane_ui::quietly(G_OBJECT(gtk_tree_view_get_selection(tree_of(l))), l->selected,
                      [&] { gtk_tree_view_set_model(tree_of(l), l->held ? nullptr : GTK_TREE_MODEL(l->store)); });
}

void uiListViewSetRows(uiListView* l, const char* const* texts, int count) {
  // Filled before the view sees it: no row is announced or measured one by one.
  GtkListStore* fresh = gtk_list_store_new(1, G_TYPE_STRING);
  for (int i = 0; i < count; ++i) {
    gtk_list_store_insert_with_values(fresh, nullptr, -1, kTextColumn, korvane_ui::valid_text(texts[i]).c_str(), -1);
  }
  g_object_unref(l->store);
  l->store = fresh;
  if (l->held) return;  // taken when the edits are let go
  korvane_ui::quietly(G_OBJECT(gtk_tree_view_get_selection(tree_of(l))), l->selected,
                      [&] { gtk_tree_view_set_model(tree_of(l), GTK_TREE_MODEL(l->store)); });
}

void uiListViewOnSelected(uiListView* l, void (*f)(uiListView*, void*), void* data) {
  l->selected.fn = f;
  l->selected.data = data;
}

}  // extern "C"
