#include "secure_chat/window/selector_items.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "secure_chat/state/chat_text.h"
#include "util/ids.h"

namespace korvane::secure_chat::window {

namespace {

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

std::vector<RowEdit> selector_edits(const SelectorItems& shown, const SelectorItems& next) {
  return keyed_edits(shown.keys, next.keys, [&](size_t o, size_t n) { return shown.texts[o] == next.texts[n]; });
}

std::vector<RowEdit> ShownSelector::update(SelectorItems next) {
  std::vector<RowEdit> edits = selector_edits(shown_, next);
  shown_ = std::move(next);
  return edits;
}

std::optional<std::string> ShownSelector::selected_key() const {
  if (shown_.selected < 0 || static_cast<size_t>(shown_.selected) >= shown_.size()) return std::nullopt;
  const std::string& key = shown_.keys[static_cast<size_t>(shown_.selected)];
  if (key.empty()) return std::nullopt;
  return key;
}

SelectorItems network_items(const WindowState& s) {
  ComboContent content = network_combo_content(s);
  SelectorItems out;
  out.selected = content.selected;
  if (s.networks.empty()) {
    out.keys.emplace_back();
  } else {
    out.keys.reserve(s.networks.size());
    for (const auto& n : s.networks) out.keys.push_back(NetworkId(n.first).str());
  }
  out.texts = std::move(content.items);
  return out;
}

SelectorItems peer_items(const WindowState& s, std::string_view keep) {
  SelectorItems out;
  if (s.add_peers.empty()) {
    out.keys.emplace_back();
    out.texts.emplace_back(kNoPeersEntry);
    return out;
  }
  const std::string wanted = PeerId(keep).str();
  out.keys.reserve(s.add_peers.size());
  out.texts.reserve(s.add_peers.size());
  for (const PeerEntry& p : s.add_peers) {
    out.keys.push_back(p.peer_id.str());
    if (!wanted.empty() && out.selected == 0 && out.keys.back() == wanted) {
      out.selected = static_cast<int>(out.keys.size() - 1);
    }
    out.texts.push_back(peer_item_text(p));
  }
  return out;
}

}  // namespace korvane::secure_chat::window
