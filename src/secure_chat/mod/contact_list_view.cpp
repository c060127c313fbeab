// The contact list and the contact selector, edited row by row: a search
// keystroke or a probe result costs what it changes, not the whole book.
#include "secure_chat/mod/chat_ui.h"

namespace korvane::secure_chat::ui {

namespace {

// The widgets take C strings, where a NUL would cut the row short; the
// rows' texts are cleaned before they come here, so this is a last guard.
const char* row_text(const std::string& text) { return text.find('\0') == std::string::npos ? text.c_str() : ""; }

// Past this many edits the widgets take their rows back in one go: a long
// selector's menu would otherwise be reworked on every edit.
constexpr size_t kHeldEditsFrom = 32;

void hold_edits(bool hold) {
  if (W.contact_list_view != nullptr) uiListViewHoldEdits(W.contact_list_view, hold ? 1 : 0);
  if (W.contact_combo != nullptr) uiComboboxHoldEdits(W.contact_combo, hold ? 1 : 0);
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
  return combo;
}

uiListView* new_contact_list_view() {
  uiListView* list = uiNewListView();
  uiListViewOnSelected(list, on_row_selected, nullptr);
  return list;
}

void show_contact_rows(const window::ContactListUpdate& update) {
  const window::ContactRows& rows = update.rows;
  const bool held = update.edits.size() >= kHeldEditsFrom;
  if (held) hold_edits(true);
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
  if (held) hold_edits(false);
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
