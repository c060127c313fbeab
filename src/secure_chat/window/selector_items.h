#pragma once
// The network and peer selectors as keyed items, and the few edits that turn
// the items on screen into new ones: an unread mark or a renamed network
// touches one item of 500, and an unchanged list touches none.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure_chat/window/contact_rows.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {

struct SelectorItems {
  // What each item stands for (a lower-cased network or peer ID; a placeholder's is empty).
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  int selected = 0;  // the item to select; -1 for none
  size_t size() const { return keys.size(); }
  bool operator==(const SelectorItems&) const = default;
};

std::vector<RowEdit> selector_edits(const SelectorItems& shown, const SelectorItems& next);

// What a selector is given: its new items and how to get there from the last.
struct SelectorUpdate {
  const SelectorItems& items;
  const std::vector<RowEdit>& edits;
};

// The items a selector shows, and the update to the next ones. Nothing is to
// be done when the update has no edits and the same selection.
class ShownSelector {
 public:
  // The edits from what is shown to `next`, which is shown from then on.
  std::vector<RowEdit> update(SelectorItems next);
  // The user selected `index` on screen.
  void selected(int index) { shown_.selected = index; }
  const SelectorItems& shown() const { return shown_; }
  // The key of the selected item; nothing for none or a placeholder.
  std::optional<std::string> selected_key() const;

 private:
  SelectorItems shown_;
};

// The network selector: each joined network's label with its unread mark,
// keyed by its ID, the selected network selected.
SelectorItems network_items(const WindowState& s);
// The Add Contact peer selector from `s.add_peers`, selecting the peer whose
// ID is `keep` (any case) when it is listed, else the first.
SelectorItems peer_items(const WindowState& s, std::string_view keep);

}  // namespace korvane::secure_chat::window
