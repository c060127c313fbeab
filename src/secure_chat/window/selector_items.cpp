/*
 * Builds the item lists of the network and peer selectors from the window state and works out the
 * edits that turn the list on screen into the next one. Keys pair old items with new, and texts
 * tell whether a paired item has to be redrawn. ShownSelector holds the last list given, so each
 * update is measured against the one before.
 */
#include "secure_chat/window/selector_items.h"

#include <string_view>

#include "secure_chat/state/chat_text.h"
#include "util/ids.h"

namespace korvane::secure_chat::window {

std::vector<RowEdit> selector_edits(const SelectorItems& shown, const SelectorItems& next) {
  return keyed_edits(shown.keys, next.keys, [&](size_t o, size_t n) { return shown.texts[o] == next.texts[n]; });
}

std::vector<RowEdit> ShownSelector::update(SelectorItems next) {
  // The edits are worked out before shown_ is replaced, since they compare the two lists.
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
    // The empty key pairs with the placeholder text from network_combo_content, keeping keys and
    // texts the same length.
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
    // An empty `keep` matches nothing, so item 0 stays selected. When the third peer matches, keys
    // already holds 3 entries and the selection becomes 2.
    if (!wanted.empty() && out.selected == 0 && out.keys.back() == wanted) {
      out.selected = static_cast<int>(out.keys.size() - 1);
    }
    out.texts.push_back(peer_item_text(p));
  }
  return out;
}

}  // namespace korvane::secure_chat::window
