// Texts in and out of the widgets, message boxes and the hand-off from
// background threads to the user-interface thread.
#include <gio/gio.h>

#include <string>
#include <vector>

#include "secure_chat/mod/chat_ui.h"
#include "util/text.h"

namespace korvane::secure_chat::ui {

namespace {

// The widgets take C strings, where a NUL would cut the text short (or blank
// a whole view); it is shown as U+FFFD instead.
std::string shown(const std::string& text) {
  if (text.find('\0') == std::string::npos) return text;
  return replace_byte(text, '\0', "\uFFFD");
}

// Past this many edits a selector's items are edited off the widget.
constexpr size_t kHeldSelectorEditsFrom = 32;

std::string take_text(char* text) {
  if (text == nullptr) return "";
  std::string out = decode_utf8_lossy(text);
  uiFreeText(text);
  return out;
}

void run_posted(void* data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
}

}  // namespace

void post_to_ui(std::function<void()> fn) { uiQueueMain(run_posted, new std::function<void()>(std::move(fn))); }

void set_label(uiLabel* label, const std::string& text) {
  if (label != nullptr) uiLabelSetText(label, shown(text).c_str());
}

void set_entry_text(uiEntry* entry, const std::string& text) {
  if (entry != nullptr) uiEntrySetText(entry, shown(text).c_str());
}

void set_multiline_text(uiMultilineEntry* entry, const std::string& text) {
  if (entry != nullptr) uiMultilineEntrySetText(entry, shown(text).c_str());
}

std::string entry_text(uiEntry* entry) { return entry == nullptr ? "" : take_text(uiEntryText(entry)); }

std::string multiline_text(uiMultilineEntry* entry) {
  return entry == nullptr ? "" : take_text(uiMultilineEntryText(entry));
}

void show_selector(uiCombobox* combo, const window::SelectorUpdate& update) {
  if (combo == nullptr) return;
  const window::SelectorItems& items = update.items;
  // Many edits (the first fill, another network's peers) hand over a fresh
  // set of items at once: edits made one by one reach the pop-up list and its
  // accessible row by row, even with the model held off the widget.
  if (update.edits.size() >= kHeldSelectorEditsFrom) {
    std::vector<std::string> texts;
    texts.reserve(items.texts.size());
    for (const std::string& t : items.texts) texts.push_back(shown(t));
    std::vector<const char*> c_texts;
    c_texts.reserve(texts.size());
    for (const std::string& t : texts) c_texts.push_back(t.c_str());
    uiComboboxSetItems(combo, c_texts.data(), static_cast<int>(c_texts.size()));
  } else {
    for (const window::RowEdit& e : update.edits) {
      const int at = static_cast<int>(e.at);
      switch (e.kind) {
        case window::RowEdit::Kind::Remove:
          uiComboboxDelete(combo, at);
          break;
        case window::RowEdit::Kind::Insert:
          uiComboboxInsertAt(combo, at, shown(items.texts[e.at]).c_str());
          break;
        case window::RowEdit::Kind::Change:
          uiComboboxSetItemText(combo, at, shown(items.texts[e.at]).c_str());
          break;
      }
    }
  }
  if (uiComboboxSelected(combo) != items.selected) uiComboboxSetSelected(combo, items.selected);
}

void show_msg(const std::string& title, const std::string& text) {
  uiMsgBox(W.main_window, shown(title).c_str(), shown(text).c_str());
}

void show_error(const std::string& title, const std::string& text) {
  uiMsgBoxError(W.main_window, shown(title).c_str(), shown(text).c_str());
}

bool ask_yes_no(const std::string& title, const std::string& text) {
  return uiMsgBoxQuestion(W.main_window, shown(title).c_str(), shown(text).c_str()) != 0;
}

void enable(uiControl* control, bool on) {
  if (control == nullptr) return;
  if (on) {
    uiControlEnable(control);
  } else {
    uiControlDisable(control);
  }
}

void open_with_default_app(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  // Asynchronous, so a slow handler start never holds the window; a failure is ignored.
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  g_free(uri);
}

}  // namespace korvane::secure_chat::ui
