// The contact list and the contact selector, edited row by row: a search
// keystroke or a probe result costs what it changes, not the whole book.
#include <string>
#include <vector>

#include "secure_chat/mod/chat_ui.h"

namespace korvane::secure_chat::ui {

namespace {

// The widgets take C strings, where a NUL would cut the row short; the
// rows' texts are cleaned before they come here, so this is a last guard.
const char* row_text(const std::string& text) { return text.find('\0') == std::string::npos ? text.c_str() : ""; }

// Past this many edits the widgets are given all their rows anew, built off
// screen: cheaper than thousands of edits, each announced to the list's
// accessible and the selector's pop-up.
constexpr size_t kAllRowsFrom = 32;

std::vector<const char*> c_texts(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(row_text(t));
  return out;
}

void show_all_rows(const window::ContactRows& rows) {
  if (W.contact_list_view != nullptr) {
    const std::vector<const char*> texts = c_texts(rows.list_texts);
    uiListViewSetRows(W.contact_list_view, texts.data(), static_cast<int>(texts.size()));
  }
  if (W.contact_combo != nullptr) {
    const std::vector<const char*> texts = c_texts(rows.item_texts);
    uiComboboxSetItems(W.contact_combo, texts.data(), static_cast<int>(texts.size()));
  }
}

void on_row_selected(uiListView* list, void*) {
  const int index = uiListViewSelected(list);
  // Selecting nothing (the user cannot) or the placeholder changes nothing.
  if (index >= 0) contact_chosen(index);
}

}  // namespace

uiCombobox* new_contact_combo() {
  uiCombobox* combo = uiNewCombobox();
  uiComboboxPopUpAsList(combo);
  uiComboboxSizeByShownItem(combo);
  return combo;
}

uiListView* new_contact_list_view() {
  uiListView* list = uiNewListView();
  uiListViewOnSelected(list, on_row_selected, nullptr);
  return list;
}

void show_contact_rows(const window::ContactListUpdate& update) {
  const window::ContactRows& rows = update.rows;
  if (update.edits.size() >= kAllRowsFrom) {
    show_all_rows(rows);
    show_contact_selected(rows.selected);
    return;
  }
  for (const window::RowEdit& e : update.edits) {
    const int at = static_cast<int>(e.at);
    switch (e.kind) {
      case window::RowEdit::Kind::Remove:
        if (W.contact_list_view != nullptr) uiListViewDelete(W.contact_list_view, at);
        if (W.contact_combo != nullptr) uiComboboxDelete(W.contact_combo, at);
        break;
      case window::RowEdit::Kind::Insert:
        if (W.contact_list_view != nullptr)
          uiListViewInsertAt(W.contact_list_view, at, row_text(rows.list_texts[e.at]));
        if (W.contact_combo != nullptr) uiComboboxInsertAt(W.contact_combo, at, row_text(rows.item_texts[e.at]));
        break;
      case window::RowEdit::Kind::Change:
        if (W.contact_list_view != nullptr) {
          uiListViewSetRowText(W.contact_list_view, at, row_text(rows.list_texts[e.at]));
        }
        if (W.contact_combo != nullptr) uiComboboxSetItemText(W.contact_combo, at, row_text(rows.item_texts[e.at]));
        break;
    }
  }
  show_contact_selected(rows.selected);
}

void show_contact_selected(int index) {
  if (W.contact_list_view != nullptr && uiListViewSelected(W.contact_list_view) != index) {
    uiListViewSetSelected(W.contact_list_view, index);
  }
  if (W.contact_combo != nullptr && uiComboboxSelected(W.contact_combo) != index) {
    uiComboboxSetSelected(W.contact_combo, index);
  }
}

}  // namespace korvane::secure_chat::ui
