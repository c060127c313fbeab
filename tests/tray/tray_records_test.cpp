// The native records built from item trees: layout, terminators, pinning,
// dispatch and release of the callables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace korvane {
namespace {

using Item = TrayMenuItem;

// The array carries no length; a null text marks its end. An array without a terminator would be
// read past its end.
size_t count_records(const CTrayMenu* array) {
  size_t n = 0;
  while (array[n].text != nullptr) ++n;
  return n;
}

// The terminator is blank except for its callback, which is the shared handler as in the other
// records. Null text is therefore the end mark, not a null callback.
void expect_terminator(const CTrayMenu& r) {
  EXPECT_EQ(r.text, nullptr);
  EXPECT_EQ(r.wide_text, nullptr);
  EXPECT_EQ(r.disabled, 0);
  EXPECT_EQ(r.checked, 0);
  EXPECT_EQ(r.callback, &tray_handler_callback);
  EXPECT_EQ(r.context, nullptr);
  EXPECT_EQ(r.submenu, nullptr);
  EXPECT_EQ(r.checkable, 0);
}

// Builds one tree with each kind of entry and checks the resulting records field by field, then
// dispatches a click through the top array.
TEST(TrayRecords, LayoutOfEveryKind) {
  // Captured by reference in the first entry's callable, so it has to outlive the records.
  int picks = 0;
  std::vector<Item> items;
  items.push_back(Item::text("Pick me", [&picks] { ++picks; }));
  items.push_back(Item::separator());
  items.push_back(Item::separator());
  items.push_back(Item::submenu("Empty", {}, true));  // left out entirely
  std::vector<Item> inner;
  inner.push_back(Item::text("Deep", {}, true, true));
  std::vector<Item> children;
  children.push_back(Item::text(
      "Greyed", [] {}, false, true));
  children.push_back(Item::submenu("Nested", std::move(inner)));
  items.push_back(Item::submenu("Parent", std::move(children), true));
  items.push_back(Item::text("-"));

  const TrayRecords r = Tray::make_menu(std::move(items));
  // Six entries go in and five come out, because the empty submenu gets neither a container nor a
  // record. "Parent" therefore sits at index 3, not 4.
  ASSERT_EQ(r.containers.size(), 5u);
  ASSERT_EQ(count_records(r.c_menu.get()), 5u);
  expect_terminator(r.c_menu[5]);

  const CTrayMenu* top = r.c_menu.get();
  EXPECT_STREQ(top[0].text, "Pick me");
  EXPECT_EQ(top[0].wide_text, nullptr);
  EXPECT_NE(top[0].context, nullptr);
  for (int i : {1, 2}) {
    EXPECT_STREQ(top[i].text, "-");
    // A made separator also carries a wide "-" ended by a zero unit; plain text entries leave
    // wide_text null.
    ASSERT_NE(top[i].wide_text, nullptr);
    EXPECT_EQ(top[i].wide_text[0], 0x002D);
    EXPECT_EQ(top[i].wide_text[1], 0x0000);
    EXPECT_EQ(top[i].context, nullptr);
  }
  EXPECT_STREQ(top[3].text, "Parent");
  EXPECT_EQ(top[3].checked, 1);
  EXPECT_EQ(top[3].disabled, 0);
  EXPECT_EQ(top[3].context, nullptr);
  EXPECT_STREQ(top[4].text, "-");  // a "-" title reads as a separator
  // The null wide text is what still tells a "-" title from an entry made by Item::separator().
  EXPECT_EQ(top[4].wide_text, nullptr);

  // Copies share the containers' pinned storage.
  for (size_t i = 0; i < 5; ++i) {
    // This compares pointers, not strings: the records borrow text owned by the containers, so the
    // containers must live as long as the array is in use.
    EXPECT_EQ(top[i].text, r.containers[i].menu.text);
    EXPECT_EQ(top[i].callback, &tray_handler_callback);
  }

  const CTrayMenu* sub = top[3].submenu;
  ASSERT_NE(sub, nullptr);
  // The child array belongs to the parent's container, and the record only points at it.
  EXPECT_EQ(sub, r.containers[3].submenu_storage.get());
  ASSERT_EQ(count_records(sub), 2u);
  expect_terminator(sub[2]);
  EXPECT_STREQ(sub[0].text, "Greyed");
  EXPECT_EQ(sub[0].disabled, 1);
  EXPECT_EQ(sub[0].checked, 0);
  EXPECT_STREQ(sub[1].text, "Nested");
  const CTrayMenu* deep = sub[1].submenu;
  ASSERT_NE(deep, nullptr);
  ASSERT_EQ(count_records(deep), 1u);
  expect_terminator(deep[1]);
  EXPECT_EQ(deep[0].checked, 1);
  EXPECT_EQ(deep[0].disabled, 1);
  // An entry without a callable has a null context but keeps the handler, so a click on it is
  // harmless.
  EXPECT_EQ(deep[0].context, nullptr);
  EXPECT_EQ(deep[0].callback, &tray_handler_callback);

  // Dispatching the same record twice runs its callable twice; a click does not use it up.
  tray_handler_callback(&r.c_menu[0]);
  tray_handler_callback(&r.c_menu[0]);
  EXPECT_EQ(picks, 2);
}

// Being checked and being checkable are separate: Item::check gives checkable 1 whether on or off,
// while a text entry or submenu with a mark has checked 1 and checkable 0.
TEST(TrayRecords, OnOffEntriesAreCheckEntriesInBothStates) {
  std::vector<Item> items;
  items.push_back(Item::check(
      "on", [] {}, true));
  items.push_back(Item::check(
      "off", [] {}, false));
  items.push_back(Item::text(
      "marked", [] {}, true));
  std::vector<Item> kids;
  kids.push_back(Item::text("x"));
  items.push_back(Item::submenu("sub", std::move(kids), true));
  const TrayRecords r = Tray::make_menu(std::move(items));
  const int expected[][2] = {{1, 1}, {0, 1}, {1, 0}, {1, 0}};  // checked, checkable
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.c_menu[i].checked, expected[i][0]) << r.c_menu[i].text;
    EXPECT_EQ(r.c_menu[i].checkable, expected[i][1]) << r.c_menu[i].text;
    EXPECT_EQ(r.c_menu[i].disabled, 0) << r.c_menu[i].text;
  }
}

TEST(TrayRecords, EmptyListIsATerminatorOnly) {
  const TrayRecords r = Tray::make_menu({});
  EXPECT_TRUE(r.containers.empty());
  // Even an empty menu has one record, so a reader that walks to the null text stops at once.
  expect_terminator(r.c_menu[0]);
}

TEST(TrayRecords, TitlesAreCutAtTheFirstNul) {
  std::vector<Item> items;
  // The explicit length keeps the NUL and what follows inside the std::string; a plain literal
  // would already stop at "net" and test nothing.
  items.push_back(Item::text(std::string("net\0work", 8)));
  // This submenu has no children and is left out, which is why "sub" is found at index 1.
  items.push_back(Item::submenu(std::string("\0hidden", 7), {}));
  std::vector<Item> kids;
  kids.push_back(Item::text("x"));
  items.push_back(Item::submenu(std::string("sub\0x", 5), std::move(kids)));
  const TrayRecords r = Tray::make_menu(std::move(items));
  EXPECT_STREQ(r.c_menu[0].text, "net");
  EXPECT_STREQ(r.c_menu[1].text, "sub");
}

TEST(TrayRecords, DispatcherKeepsStateAndIgnoresEmptyRecords) {
  auto counter = std::make_shared<int>(0);
  std::vector<Item> items;
  // The count lives inside the callable. Three clicks give 3 only if the stored object itself is
  // run; running a fresh copy each time would leave 1.
  items.push_back(Item::text("count", [counter, n = 0]() mutable { *counter = ++n; }));
  items.push_back(Item::text("inert"));
  TrayRecords r = Tray::make_menu(std::move(items));
  for (int i = 0; i < 3; ++i) tray_handler_callback(&r.c_menu[0]);
  EXPECT_EQ(*counter, 3);
  tray_handler_callback(&r.c_menu[1]);  // no callable
  tray_handler_callback(&r.c_menu[2]);  // terminator
  tray_handler_callback(nullptr);
  EXPECT_EQ(*counter, 3);
}

// The weak pointer counts the tokens held by the two callables, one nested and one at the top
// level, and so shows when they are destroyed.
TEST(TrayRecords, CallablesLiveExactlyAsLongAsTheirContainers) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::vector<Item> children;
  children.push_back(Item::text("in sub", [token] {}));
  std::vector<Item> items;
  items.push_back(Item::submenu("s", std::move(children)));
  items.push_back(Item::text("top", [token] {}));
  // Drops the test's own reference, so the callables are the only owners left.
  token.reset();

  TrayRecords r = Tray::make_menu(std::move(items));
  // One owner per callable: building the records left no extra copies behind.
  EXPECT_EQ(watch.use_count(), 2);
  // Moving containers around (as replacing the menu does) must not release them.
  std::vector<CTrayMenuContainer> moved = std::move(r.containers);
  // Asking for more than the current capacity forces a reallocation, so the containers change
  // address once more.
  moved.reserve(moved.capacity() + 8);
  EXPECT_EQ(watch.use_count(), 2);
  // The child record must still reach its callable after its container has moved twice, so its
  // context may not depend on where the container sits.
  tray_handler_callback(&moved[0].submenu_storage[0]);
  moved.clear();
  // The record array in r still exists here, but it owns nothing; clearing the containers alone
  // released both callables. Its records must not be used from here on.
  EXPECT_TRUE(watch.expired());
}

// A network submenu as the menu builder makes it: its callable says which
// build it came from.
Item network(const std::string& title, const std::string& fingerprint, int build, std::vector<int>& calls,
             bool checked = true) {
  // The callable writes its build number into the caller's list, so a click reveals whether a
  // submenu was kept (old number) or made anew. The list is held by reference and must outlive the
  // menu.
  std::vector<Item> children;
  children.push_back(Item::text("Disconnect ", [&calls, build] { calls.push_back(build); }));
  return Item::submenu(title, std::move(children), checked, fingerprint);
}

// A shown container is reused only when title, check mark and a non-empty fingerprint all agree;
// position does not matter. Reuse is checked in two ways: by the address of the child array and by
// the build number its callable reports.
TEST(TrayRecords, RebuildKeepsSubmenusWhoseFingerprintIsUnchanged) {
  std::vector<int> calls;
  std::vector<Item> first;
  first.push_back(network("a", "net-a v1", 1, calls));
  first.push_back(network("b", "net-b v1", 1, calls));
  first.push_back(network("c", "", 1, calls));          // no fingerprint: never kept
  first.push_back(network("d", "net-d v1", 1, calls));  // its check mark changes below
  TrayRecords shown = Tray::make_menu(std::move(first));
  // These addresses identify the shown child arrays. They are taken now because a kept container
  // is moved out of the old list by the next call.
  const CTrayMenu* a_children = shown.containers[0].submenu_storage.get();
  const CTrayMenu* b_children = shown.containers[1].submenu_storage.get();
  const CTrayMenu* c_children = shown.containers[2].submenu_storage.get();
  const CTrayMenu* d_children = shown.containers[3].submenu_storage.get();

  // b changed, a moved behind a new entry, c and d look the same but cannot be
  // known to be, e is new.
  std::vector<Item> second;
  second.push_back(Item::text("new"));
  second.push_back(network("a", "net-a v1", 2, calls));
  second.push_back(network("b", "net-b v2", 2, calls));
  second.push_back(network("c", "", 2, calls));
  second.push_back(network("d", "net-d v1", 2, calls, false));
  second.push_back(network("e", "net-a v1", 2, calls));  // same fingerprint, other title
  // The shown containers are passed so that matching ones can be moved out of them; the list is
  // altered but keeps its length.
  TrayRecords next = Tray::make_menu(std::move(second), shown.containers);

  ASSERT_EQ(count_records(next.c_menu.get()), 6u);
  // a is the very container shown before: same child array, same callable.
  EXPECT_EQ(next.c_menu[1].submenu, a_children);
  EXPECT_STREQ(next.c_menu[1].text, "a");
  EXPECT_NE(next.c_menu[2].submenu, b_children);
  EXPECT_NE(next.c_menu[3].submenu, c_children);
  // Title and fingerprint match, but the check mark went from on to off, and keeping the old
  // container would show the old mark.
  EXPECT_NE(next.c_menu[4].submenu, d_children);
  EXPECT_EQ(next.c_menu[4].checked, 0);
  EXPECT_STREQ(next.c_menu[5].text, "e");
  // Starts at 1 because "new" is a plain entry without children.
  for (size_t i = 1; i < 6; ++i) tray_handler_callback(&next.c_menu[i].submenu[0]);
  // Only the first click, on "a", reports build 1. "e" reports 2 although it has the fingerprint
  // of "a", since its title differs.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2, 2, 2}));

  // What was not kept is left behind, whole, for the caller to release once
  // the native menu no longer points at it; the kept one left an empty shell.
  EXPECT_EQ(shown.containers[0].submenu_storage, nullptr);
  EXPECT_EQ(shown.containers[1].submenu_storage.get(), b_children);
  EXPECT_EQ(shown.containers[3].submenu_storage.get(), d_children);
  calls.clear();
  tray_handler_callback(&shown.containers[1].submenu_storage[0]);
  // The old "b" still works after the rebuild, so a click that arrives for the replaced menu finds
  // its callable alive.
  EXPECT_EQ(calls, std::vector<int>{1});
  shown.containers.clear();
  tray_handler_callback(&next.c_menu[1].submenu[0]);  // the kept callable outlives the old list
  EXPECT_EQ(calls, (std::vector<int>{1, 1}));
}

// Each shown container can be given away once. With two shown and three wanted, the first two
// entries take one each and the third is built anew, hence 1, 1, 2.
TEST(TrayRecords, TwoSubmenusWithOneFingerprintKeepOneShownContainerEach) {
  std::vector<int> calls;
  std::vector<Item> first;
  first.push_back(network("same", "fp", 1, calls));
  first.push_back(network("same", "fp", 1, calls));
  TrayRecords shown = Tray::make_menu(std::move(first));
  std::vector<Item> second;
  for (int i = 0; i < 3; ++i) second.push_back(network("same", "fp", 2, calls));
  TrayRecords next = Tray::make_menu(std::move(second), shown.containers);
  ASSERT_EQ(count_records(next.c_menu.get()), 3u);
  // Two records sharing one child array would mean one container with two owners.
  EXPECT_NE(next.c_menu[0].submenu, next.c_menu[1].submenu);
  for (size_t i = 0; i < 3; ++i) tray_handler_callback(&next.c_menu[i].submenu[0]);
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 2}));
}

// A submenu whose entries are made only when the shown menu has nothing to keep
// for it: the builder's way to skip unchanged networks.
TEST(TrayRecords, LazySubmenusAreMadeOnlyWhenNothingShownIsKept) {
  std::vector<int> calls;
  std::vector<Item> first;
  first.push_back(network("a", "fp-a", 1, calls));
  first.push_back(network("b", "fp-b", 1, calls));
  TrayRecords shown = Tray::make_menu(std::move(first));
  const CTrayMenu* a_children = shown.containers[0].submenu_storage.get();

  std::vector<std::string> made;
  // Makes an entry whose builder notes its title when run, so the list of titles shows which
  // submenus were really built.
  const auto lazy = [&](const std::string& title, const std::string& fingerprint, bool checked = true) {
    return Item::lazy_submenu(
        title,
        [&made, &calls, title] {
          made.push_back(title);
          std::vector<Item> children;
          children.push_back(Item::text("Disconnect ", [&calls] { calls.push_back(2); }));
          return children;
        },
        checked, fingerprint);
  };
  std::vector<Item> second;
  second.push_back(lazy("a", "fp-a"));         // shown as it is: kept
  second.push_back(lazy("b2", "fp-b"));        // same fingerprint, other title
  second.push_back(lazy("a", "fp-a"));         // a second copy: the shown one is taken
  second.push_back(lazy("c", "fp-c", false));  // nothing shown
  second.push_back(Item::lazy_submenu(
      "empty", [] { return std::vector<Item>{}; }, true, "fp-e"));
  TrayRecords next = Tray::make_menu(std::move(second), shown.containers);

  // The first "a" is absent because the shown one was kept; the "a" listed here is the second
  // copy, which found it already taken. The "empty" builder does not note itself.
  EXPECT_EQ(made, (std::vector<std::string>{"b2", "a", "c"}));
  // Five entries were given. Whether a lazy submenu is empty is known only once its builder has
  // run, and "empty" is dropped then.
  ASSERT_EQ(count_records(next.c_menu.get()), 4u);  // an empty submenu is left out
  EXPECT_EQ(next.c_menu[0].submenu, a_children);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_NE(next.c_menu[i].submenu, nullptr);
    EXPECT_EQ(count_records(next.c_menu[i].submenu), 1u);
    tray_handler_callback(&next.c_menu[i].submenu[0]);
  }
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2, 2}));
  EXPECT_STREQ(next.c_menu[1].text, "b2");
  EXPECT_EQ(next.c_menu[3].checked, 0);
}

// A patch replaces the one submenu it names and nothing else; one that does
// not fit leaves the menu exactly as it was.
TEST(TrayRecords, APatchReplacesOnlyTheSubmenuItNames) {
  std::vector<int> calls;
  std::vector<Item> items;
  items.push_back(Item::text("My Address"));
  items.push_back(network("a", "net-a v1", 1, calls));
  items.push_back(network("b", "net-b v1", 1, calls));
  TrayRecords shown = Tray::make_menu(std::move(items));
  // Both child addresses are recorded so that each refusal below can be shown to have changed
  // neither submenu.
  const CTrayMenu* a_children = shown.c_menu[1].submenu;
  const CTrayMenu* b_children = shown.c_menu[2].submenu;

  const auto patch = [&calls](const std::string& replaced, const std::string& title, int build) {
    // The first string names the shown submenu by its fingerprint; the new submenu brings its own,
    // "net-b v2" for build 2.
    return SubmenuPatch{replaced, network(title, "net-b v" + std::to_string(build), build, calls)};
  };
  // Either patch would fit alone, but both name the same submenu, so the set as a whole must be
  // refused.
  std::vector<SubmenuPatch> twice;
  twice.push_back(patch("net-b v1", "b", 2));
  twice.push_back(patch("net-b v1", "b", 3));
  std::vector<SubmenuPatch> empty;
  // An empty submenu gets no record, so accepting this would change the number of entries, which a
  // patch cannot do.
  empty.push_back({"net-b v1", Item::submenu("b", {}, true, "net-b v2")});
  const struct {
    const char* what;
    std::vector<SubmenuPatch> patches;
  } refused[] = {
      {"nothing shown with that fingerprint",
       [&] {
         std::vector<SubmenuPatch> v;
         v.push_back(patch("net-b v0", "b", 2));
         return v;
       }()},
      {"another title",
       [&] {
         std::vector<SubmenuPatch> v;
         v.push_back(patch("net-b v1", "b renamed", 2));
         return v;
       }()},
      {"the same submenu twice", std::move(twice)},
      {"an empty submenu", std::move(empty)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<CTrayMenuContainer> retired;
    // The table is const and patch_menu takes its patches by move, so each round hands over a
    // copy.
    auto patches = c.patches;
    // Every case runs against the same shown menu, so a refusal that left a partial change would
    // also upset the cases after it.
    EXPECT_FALSE(Tray::patch_menu(shown.containers, shown.c_menu.get(), std::move(patches), retired));
    EXPECT_TRUE(retired.empty());
    EXPECT_EQ(shown.c_menu[1].submenu, a_children);
    EXPECT_EQ(shown.c_menu[2].submenu, b_children);
    EXPECT_EQ(shown.containers[2].fingerprint, "net-b v1");
  }

  std::vector<CTrayMenuContainer> retired;
  std::vector<SubmenuPatch> one;
  one.push_back(patch("net-b v1", "b", 2));
  ASSERT_TRUE(Tray::patch_menu(shown.containers, shown.c_menu.get(), std::move(one), retired));
  // The replaced container is handed to the caller instead of being destroyed, as the native menu
  // may still point into its records.
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].fingerprint, "net-b v1");
  EXPECT_EQ(shown.c_menu[1].submenu, a_children);
  EXPECT_NE(shown.c_menu[2].submenu, b_children);
  // The top array holds a copy of the container's record, so a patch has to update both; otherwise
  // the array would still point at the retired children.
  EXPECT_EQ(shown.c_menu[2].submenu, shown.containers[2].menu.submenu);
  EXPECT_EQ(shown.containers[2].fingerprint, "net-b v2");
  EXPECT_STREQ(shown.c_menu[2].text, "b");
  // The patch works in place: still three entries, with the terminator where it was.
  expect_terminator(shown.c_menu[3]);
  tray_handler_callback(&shown.c_menu[1].submenu[0]);
  tray_handler_callback(&shown.c_menu[2].submenu[0]);
  // "a" still runs its callable from build 1, while "b" now runs the one from build 2.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace korvane
