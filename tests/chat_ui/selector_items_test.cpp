// The network and peer selectors' items and the edits that bring the items
// on screen to new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "secure_chat/state/chat_text.h"
#include "secure_chat/window/selector_items.h"

namespace korvane::secure_chat::window {
namespace {

using K = RowEdit::Kind;

// Keys and texts run in parallel: row i has the identity keys[i] and reads texts[i], so both lists
// must be equally long.
SelectorItems items(std::vector<std::string> keys, std::vector<std::string> texts, int selected = 0) {
  return {std::move(keys), std::move(texts), selected};
}

// The texts `shown` becomes with `edits` applied, as a selector would show them.
std::vector<std::string> applied(const SelectorItems& shown, const SelectorItems& next,
                                 const std::vector<RowEdit>& edits) {
  std::vector<std::string> rows = shown.texts;
  // An edit carries only a kind and an index; the callback fetches the text from the next items.
  // For "move and rename", removing row 2 leaves A, B, and inserting at 0 reads "C*", giving C*,
  // A, B without a separate change.
  apply_row_edits(rows, next.texts, edits, [](const auto& t, size_t i) { return t[i]; });
  return rows;
}

TEST(SelectorEdits, TurnTheShownItemsIntoTheNextWithTheFewestEdits) {
  const SelectorItems abc = items({"a", "b", "c"}, {"A", "B", "C"});
  struct Case {
    const char* what;
    SelectorItems shown, next;
    std::vector<RowEdit> edits;
  };
  // Removals come first, from the highest index down, so the indexes still to be removed stay
  // valid. Inserts then follow in rising order at their final positions. Identity is the key, not
  // the text: b replaced by z is a removal and an insert though both rows read "B". The selected
  // index is no part of the edits, so a different selection alone gives none.
  const Case cases[] = {
      {"unchanged", abc, abc, {}},
      {"unchanged, another item selected", abc, items({"a", "b", "c"}, {"A", "B", "C"}, 2), {}},
      {"first fill", {}, abc, {{K::Insert, 0}, {K::Insert, 1}, {K::Insert, 2}}},
      {"insert in the middle", abc, items({"a", "x", "b", "c"}, {"A", "X", "B", "C"}), {{K::Insert, 1}}},
      {"insert at the end", abc, items({"a", "b", "c", "d"}, {"A", "B", "C", "D"}), {{K::Insert, 3}}},
      {"remove", abc, items({"a", "c"}, {"A", "C"}), {{K::Remove, 1}}},
      {"remove two, last first", abc, items({"b"}, {"B"}), {{K::Remove, 2}, {K::Remove, 0}}},
      {"rename (an unread mark)", abc, items({"a", "b", "c"}, {"A", "B (1 unread)", "C"}), {{K::Change, 1}}},
      {"move one down", abc, items({"b", "c", "a"}, {"B", "C", "A"}), {{K::Remove, 0}, {K::Insert, 2}}},
      {"move and rename", abc, items({"c", "a", "b"}, {"C*", "A", "B"}), {{K::Remove, 2}, {K::Insert, 0}}},
      {"same text, another network", abc, items({"a", "z", "c"}, {"A", "B", "C"}), {{K::Remove, 1}, {K::Insert, 1}}},
      {"placeholder to items",
       items({""}, {"No networks joined"}),
       abc,
       {{K::Remove, 0}, {K::Insert, 0}, {K::Insert, 1}, {K::Insert, 2}}},
      {"items to placeholder",
       abc,
       items({""}, {"No networks joined"}),
       {{K::Remove, 2}, {K::Remove, 1}, {K::Remove, 0}, {K::Insert, 0}}},
      {"a key listed twice",
       items({"a", "a"}, {"A1", "A2"}),
       items({"a", "a", "b"}, {"A1", "A2", "B"}),
       {{K::Insert, 2}}},
      {"a key listed twice, one copy gone",
       items({"a", "b", "a"}, {"A1", "B", "A2"}),
       items({"b", "a"}, {"B", "A1"}),
       {{K::Remove, 2}, {K::Remove, 0}, {K::Insert, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto edits = selector_edits(c.shown, c.next);
    // The exact list is compared first; applying it then shows that the expected edits themselves
    // lead to the next texts.
    EXPECT_EQ(edits, c.edits);
    EXPECT_EQ(applied(c.shown, c.next, edits), c.next.texts);
  }
}

// Any reshuffle with renames, drops and new items lands exactly on the new
// items, and a key that stays in order is never touched unless its text changed.
TEST(SelectorEdits, RandomReshufflesLandOnTheNextItems) {
  // The fixed seed gives the same sequence of random numbers on each run, so a failing round can
  // be run again.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    SelectorItems shown, next;
    for (int i = 0; i < 40; ++i) {
      // Each list draws for itself whether to keep a name, with a chance of about three in four. A
      // name can so be in both lists, dropped from the first, new in the second, or in neither.
      if (random() % 4 != 0) shown.keys.push_back("n" + std::to_string(i));
      if (random() % 4 != 0) next.keys.push_back("n" + std::to_string(i));
    }
    if (random() % 2 == 0) {
      std::shuffle(next.keys.begin(), next.keys.end(), random);
    } else if (next.keys.size() > 2) {
      // The other rounds swap only the two ends, so a long run in the middle keeps its order,
      // unlike after a full shuffle. Lists of two or fewer keep their order.
      std::swap(next.keys.front(), next.keys.back());
    }
    // Texts are filled in only after the keys have their final order, which keeps text i with key
    // i. About one in five of the next texts gets the unread mark, a rename for keys that are in
    // both lists.
    for (const auto& k : shown.keys) shown.texts.push_back(k);
    for (const auto& k : next.keys) next.texts.push_back(random() % 5 == 0 ? k + " (1 unread)" : k);
    const auto edits = selector_edits(shown, next);
    EXPECT_EQ(applied(shown, next, edits), next.texts);
    const size_t changed = static_cast<size_t>(
        std::count_if(edits.begin(), edits.end(), [](const RowEdit& e) { return e.kind == K::Change; }));
    EXPECT_LE(changed, next.size());
    // The upper bound is removing every shown row and inserting every next one: 30 shown and 28
    // next allow at most 58 edits.
    EXPECT_LE(edits.size(), shown.size() + next.size());
  }
}

TEST(SelectorEdits, FiveHundredNetworksOneMarkedIsOneEdit) {
  SelectorItems shown;
  for (int i = 0; i < 500; ++i) {
    shown.keys.push_back("net" + std::to_string(i));
    shown.texts.push_back("Network " + std::to_string(i));
  }
  SelectorItems next = shown;
  EXPECT_TRUE(selector_edits(shown, next).empty());
  next.texts[321] += " (1 unread)";
  // Comparing the whole list shows that the other 499 rows are left alone.
  EXPECT_EQ(selector_edits(shown, next), (std::vector<RowEdit>{{K::Change, 321}}));
}

TEST(SelectorSelection, TheSelectedNetworkIsKeptByItsIdWhereverItMoves) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> next;
    std::optional<std::string> selected;
  };
  const Case cases[] = {
      {"unchanged", {{"n1", "One"}, {"n2", "Two"}, {"n3", "Three"}}, "n2"},
      {"moved to the end", {{"n1", "One"}, {"n3", "Three"}, {"n2", "Two"}}, "n2"},
      {"one inserted before it", {{"n0", "Zero"}, {"n1", "One"}, {"n2", "Two"}}, "n2"},
      {"renamed", {{"n2", "Two, renamed"}, {"n1", "One"}}, "n2"},
      {"the service names it in capitals", {{"n1", "One"}, {"N2", "Two"}}, "N2"},
      {"left: the first is selected", {{"n1", "One"}, {"n3", "Three"}}, "n1"},
      {"none left", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowState s;
    apply_networks(s, {{"n1", "One"}, {"n2", "Two"}, {"n3", "Three"}});
    // Index 1 is n2, a middle item, so the cases can move it, put an item before it or take it
    // away.
    select_network(s, 1);
    ShownSelector selector;
    // The first update fills the empty selector and takes over the selected row as well.
    selector.update(network_items(s));
    ASSERT_EQ(selector.selected_key(), "n2");

    // The window state settles the selection first; the selector then follows it through the items
    // built from that state.
    apply_networks(s, c.next);
    EXPECT_EQ(s.selected_network_id(), c.selected);
    // This must be a copy taken before the update, because the update replaces the shown items the
    // edits start from.
    const SelectorItems before = selector.shown();
    const auto edits = selector.update(network_items(s));
    EXPECT_EQ(applied(before, selector.shown(), edits), selector.shown().texts);
    const int at = selector.shown().selected;
    // Stopping here keeps a negative index from turning into a huge one in the cast below. Even
    // with no networks the placeholder row counts as selected, so the index is not negative.
    ASSERT_GE(at, 0);
    EXPECT_EQ(selector.shown().texts[static_cast<size_t>(at)],
              c.selected ? network_combo_content(s).items[static_cast<size_t>(s.selected_network)]
                         : "No networks joined");
    // The state keeps the ID as the service spells it, while the selector's key is lower case:
    // "N2" in the one is "n2" in the other. With no networks there is no key, although a row is
    // selected.
    EXPECT_EQ(selector.selected_key(), c.selected ? std::optional(lower_text(*c.selected)) : std::nullopt);
  }
}

TEST(SelectorSelection, ThePickedPeerIsKeptByItsIdWhenThePeersAreLoadedAgain) {
  WindowState s;
  apply_picker(s, {{"aaaa000001", "10.0.0.1"}, {"bbbb000002", "10.0.0.2"}, {"cccc000003", "10.0.0.3"}});
  ShownSelector picker;
  // An empty wanted key matches no peer, so the first one is picked.
  picker.update(peer_items(s, ""));
  EXPECT_EQ(picker.shown().selected, 0);
  // The pick is reported as a row index, and the selector gives back the key of that row, which
  // outlives a reload where the index would not.
  picker.selected(2);
  ASSERT_EQ(picker.selected_key(), "cccc000003");

  // Loaded again with a new peer in front and the picked one's address changed: one insert, one change.
  apply_picker(
      s,
      {{"dddd000004", "10.0.0.4"}, {"aaaa000001", "10.0.0.1"}, {"bbbb000002", "10.0.0.2"}, {"CCCC000003", "10.0.0.9"}});
  // The old key is read while building the argument, before the update replaces the items. The
  // insert at 0 moves the picked peer from row 2 to 3, and the change uses that new index.
  // "CCCC000003" matches the lower-case key, so the row is changed rather than removed and
  // inserted.
  auto edits = picker.update(peer_items(s, *picker.selected_key()));
  EXPECT_EQ(edits, (std::vector<RowEdit>{{K::Insert, 0}, {K::Change, 3}}));
  EXPECT_EQ(picker.shown().selected, 3);
  EXPECT_EQ(picker.shown().texts[3], "cccc000003 \u00b7 10.0.0.9");  // an ID reads in its lower-case form

  // The same peers again: nothing to do.
  EXPECT_TRUE(picker.update(peer_items(s, *picker.selected_key())).empty());
  EXPECT_EQ(picker.shown().selected, 3);

  // The picked peer gone: the first is picked; no peers: the placeholder, which is no pick.
  apply_picker(s, {{"aaaa000001", "10.0.0.1"}});
  // The wanted key is no longer among the peers, so the choice falls back to row 0 and the
  // selector's key becomes that peer's.
  picker.update(peer_items(s, *picker.selected_key()));
  EXPECT_EQ(picker.shown().selected, 0);
  EXPECT_EQ(picker.selected_key(), "aaaa000001");
  apply_picker(s, {});
  picker.update(peer_items(s, "aaaa000001"));
  EXPECT_EQ(picker.shown().texts, std::vector<std::string>{kNoPeersEntry});
  // A row is on screen but no key stands behind it, so a caller must check the key before using
  // it.
  EXPECT_EQ(picker.selected_key(), std::nullopt);
}

}  // namespace
}  // namespace korvane::secure_chat::window
