#include "secure_chat/window/contact_rows.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/display_text.h"
#include "util/text.h"

namespace korvane::secure_chat::window {

namespace {

// A contact as the list may show it: every text it carries cleaned.
ContactView shown_view(ContactView c) {
  c.contact.name = display_name(c.contact.name);
  c.contact.peer_id = display_name(c.contact.peer_id.str());
  c.contact.ip = display_name(c.contact.ip);
  return c;
}

// Positions (into `seq`) of a longest strictly increasing run, in order.
std::vector<size_t> longest_increasing(const std::vector<size_t>& seq) {
  std::vector<size_t> tails;  // tails[k]: position in seq ending the best run of length k + 1
  std::vector<size_t> before(seq.size(), SIZE_MAX);
  for (size_t i = 0; i < seq.size(); ++i) {
    const auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                                     [&](size_t pos, size_t value) { return seq[pos] < value; });
    if (it != tails.begin()) before[i] = *(it - 1);
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<size_t> out(tails.size());
  size_t at = tails.empty() ? SIZE_MAX : tails.back();
  for (size_t k = out.size(); k-- > 0; at = before[at]) out[k] = at;
  return out;
}

}  // namespace

std::string contact_list_text(const WindowState& s) {
  std::vector<ContactView> shown;
  for (ContactView& c : s.filtered_contacts()) shown.push_back(shown_view(std::move(c)));
  return contacts::format_contact_list(shown);
}

ContactRows contact_rows(WindowState& s) {
  const ListedContacts chosen = select_listed(s);
  const std::vector<size_t>& listed = chosen.indices;
  ContactRows out;
  out.selected = chosen.selected;
  if (listed.empty()) {
    out.keys.emplace_back();
    out.list_texts.emplace_back(kNoContactsEntry);
    out.item_texts.emplace_back(s.contacts.empty() ? "No saved contacts" : "No matches");
    return out;
  }
  out.keys.reserve(listed.size());
  out.list_texts.reserve(listed.size());
  out.item_texts.reserve(listed.size());
  std::unordered_map<std::string, size_t> seen;
  for (const size_t i : listed) {
    const ContactView& c = s.contacts[i];
    std::string key = c.contact.peer_id.str();
    // A book may hold one peer twice; each row still needs its own key.
    if (const size_t n = seen[key]++; n > 0) key += "\n" + std::to_string(n);
    out.keys.push_back(std::move(key));
    out.list_texts.push_back(contacts::contact_list_entry(shown_view(c)));
    out.item_texts.push_back(contact_item_text(s, c));
  }
  return out;
}

std::vector<RowEdit> keyed_edits(const std::vector<std::string>& shown, const std::vector<std::string>& next,
                                 const std::function<bool(size_t, size_t)>& same) {
  // Each key's new positions; a key listed more than once matches its
  // copies in order.
  struct Places {
    std::vector<size_t> at;
    size_t taken = 0;
  };
  std::unordered_map<std::string_view, Places> next_at;
  next_at.reserve(next.size());
  for (size_t i = 0; i < next.size(); ++i) next_at[next[i]].at.push_back(i);
  // The shown rows that stay listed, with their new positions.
  std::vector<size_t> staying, new_pos;
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto it = next_at.find(shown[i]);
    if (it == next_at.end() || it->second.taken == it->second.at.size()) continue;
    staying.push_back(i);
    new_pos.push_back(it->second.at[it->second.taken++]);
  }
  std::vector<bool> kept_old(shown.size(), false), kept_new(next.size(), false);
  for (const size_t k : longest_increasing(new_pos)) {
    kept_old[staying[k]] = true;
    kept_new[new_pos[k]] = true;
  }
  std::vector<RowEdit> edits;
  for (size_t i = shown.size(); i-- > 0;) {
    if (!kept_old[i]) edits.push_back({RowEdit::Kind::Remove, i});
  }
  // What is left is in the new order: each new row is either in place already or inserted there.
  size_t old_i = 0;
  for (size_t i = 0; i < next.size(); ++i) {
    if (!kept_new[i]) {
      edits.push_back({RowEdit::Kind::Insert, i});
      continue;
    }
    while (!kept_old[old_i]) ++old_i;
    if (!same(old_i, i)) edits.push_back({RowEdit::Kind::Change, i});
    ++old_i;
  }
  return edits;
}

std::vector<RowEdit> row_edits(const ContactRows& shown, const ContactRows& next) {
  return keyed_edits(shown.keys, next.keys, [&](size_t o, size_t n) {
    return shown.list_texts[o] == next.list_texts[n] && shown.item_texts[o] == next.item_texts[n];
  });
}

}  // namespace korvane::secure_chat::window
