#pragma once
// The contact list and the contact selector as rows, one per listed contact,
// and the few edits that turn the rows on screen into new ones: a probe
// result, an unread mark or a search keystroke touches only the rows it
// changes, however long the book.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {

inline constexpr char kNoContactsEntry[] = "No saved contacts \u2014 use Add Contact or Scan QR";

struct ContactRows {
  // Which contact each row shows (its lower-cased peer ID; a placeholder's is empty).
  std::vector<std::string> keys;
  std::vector<std::string> list_texts;  // the list's two-line entries
  std::vector<std::string> item_texts;  // the selector's items
  int selected = 0;                     // the row to select
  size_t size() const { return keys.size(); }
  bool operator==(const ContactRows&) const = default;
};

// The rows for the contacts the search keeps; keeps the selected contact
// when it is still listed, else selects the first (none when none is listed).
ContactRows contact_rows(WindowState& s);

struct RowEdit {
  enum class Kind { Remove, Insert, Change };
  Kind kind;
  // The row's position when the edit is made; an inserted or changed row
  // takes its texts from the new rows at the same position.
  size_t at;
  bool operator==(const RowEdit&) const = default;
};

// The edits that turn keyed rows `shown` into `next`: removals first (from
// the last row up), then insertions and changes in row order. Rows whose
// keys keep their relative order stay, the rest are removed and inserted
// again, and a staying row whose content differs (`same(old_position,
// new_position)` is false) is changed. A key listed twice matches its copies
// in order.
std::vector<RowEdit> keyed_edits(const std::vector<std::string>& shown, const std::vector<std::string>& next,
                                 const std::function<bool(size_t, size_t)>& same);

// The contact rows' edits, keyed by contact: a contact that moved (its
// reachability changed) is removed and inserted again.
std::vector<RowEdit> row_edits(const ContactRows& shown, const ContactRows& next);

// Applies `edits` to any row sequence with insert/erase, taking new rows from `next`.
template <class Rows, class Next, class Make>
void apply_row_edits(Rows& rows, const Next& next, const std::vector<RowEdit>& edits, Make make) {
  for (const RowEdit& e : edits) {
    const auto at = static_cast<std::ptrdiff_t>(e.at);
    switch (e.kind) {
      case RowEdit::Kind::Remove:
        rows.erase(rows.begin() + at);
        break;
      case RowEdit::Kind::Insert:
        rows.insert(rows.begin() + at, make(next, e.at));
        break;
      case RowEdit::Kind::Change:
        rows[e.at] = make(next, e.at);
        break;
    }
  }
}

// What the window's contact widgets are given: the new rows and how to get there.
struct ContactListUpdate {
  const ContactRows& rows;
  const std::vector<RowEdit>& edits;
  ComboContent combo() const { return {rows.item_texts, rows.selected}; }
};

}  // namespace korvane::secure_chat::window
