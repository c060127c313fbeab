// Syncing the exported menu tree with record arrays: the result always matches
// the records in order and kind, unchanged entries keep their item (a panel
// keeps their ids), and picks reach the current record. No display or bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "menu_sync.h"
}

namespace {

// "-" separator, "x:Title" check entry, ">Title" submenu with children "a", "b".
struct Records {
  std::vector<std::string> titles;
  std::vector<CTrayMenu> array;
  std::vector<std::vector<CTrayMenu>> children;
  static inline const char* kids[] = {"a", "b"};

  explicit Records(std::vector<std::string> wanted) : titles(std::move(wanted)) {
    children.reserve(titles.size());
    for (const std::string& t : titles) {
      CTrayMenu r{};
      r.callback = [](CTrayMenu*) {};
      if (t.rfind("x:", 0) == 0) {
        r.text = t.c_str() + 2;
        r.checkable = 1;
      } else if (t.rfind(">", 0) == 0) {
        r.text = t.c_str() + 1;
        std::vector<CTrayMenu>& c = children.emplace_back();
        for (const char* k : kids) c.push_back(CTrayMenu{k, nullptr, 0, 0, nullptr, nullptr, nullptr, 0});
        c.push_back(CTrayMenu{});
        r.submenu = c.data();
      } else {
        r.text = t.c_str();
      }
      array.push_back(r);
    }
    array.push_back(CTrayMenu{});
  }
};

std::string describe(DbusmenuMenuitem* item) {
  if (const char* type = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_TYPE)) return type;
  std::string out = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
  if (dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE)) out = "x:" + out;
  if (GList* kids = dbusmenu_menuitem_get_children(item)) {
    out = ">" + out;
    EXPECT_STREQ(dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY), "submenu");
    EXPECT_EQ(g_list_length(kids), 2u);
  }
  return out;
}

std::vector<std::string> shown(DbusmenuMenuitem* root) {
  std::vector<std::string> out;
  for (GList* l = dbusmenu_menuitem_get_children(root); l; l = l->next) {
    const std::string d = describe(DBUSMENU_MENUITEM(l->data));
    out.push_back(d == "separator" ? "-" : d);
  }
  return out;
}

std::map<std::string, int> ids_by_entry(DbusmenuMenuitem* root) {
  std::map<std::string, int> out;
  for (GList* l = dbusmenu_menuitem_get_children(root); l; l = l->next) {
    out[describe(DBUSMENU_MENUITEM(l->data))] = dbusmenu_menuitem_get_id(DBUSMENU_MENUITEM(l->data));
  }
  return out;
}

CTrayMenu* picked = nullptr;
void remember(CTrayMenu* record) { picked = record; }

struct Case {
  std::vector<std::string> before, after;
  std::vector<std::string> kept;  // entries of "after" that must keep their item
};

TEST(TrayMenuSync, MatchesTheRecordsAndKeepsWhatDidNotChange) {
  const Case cases[] = {
      {{}, {"A", "-", ">S", "x:C"}, {}},
      {{"A", "-", ">S", "x:C"}, {}, {}},
      {{"A", "B", "C"}, {"A", "B", "C"}, {"A", "B", "C"}},
      {{"A", "B", "C"}, {"N", "A", "B", "C"}, {"A", "B", "C"}},
      {{"A", "B", "C"}, {"A", "B", "N", "C"}, {"A", "B", "C"}},
      {{"A", "B", "C"}, {"A", "B", "C", "N"}, {"A", "B", "C"}},
      {{"A", "B", "C", "D"}, {"A", "D"}, {"A", "D"}},
      {{"A", "-", "-", "B"}, {"A", "-", "B"}, {"A", "B"}},
      {{"A", "B"}, {"B", "A"}, {}},  // a move: at least one of them is new
      // A change of kind or of having a submenu is a new entry.
      {{"A", "x:B", ">C"}, {"x:A", "B", "C"}, {}},
      {{">S", ">T"}, {">T", ">U"}, {">T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.before) + " -> " + testing::PrintToString(c.after));
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    Records before(c.before);
    menu_sync(root, before.array.data(), remember);
    EXPECT_EQ(shown(root), c.before);
    const auto old_ids = ids_by_entry(root);
    Records after(c.after);
    menu_sync(root, after.array.data(), remember);
    EXPECT_EQ(shown(root), c.after);
    const auto new_ids = ids_by_entry(root);
    for (const std::string& k : c.kept) EXPECT_EQ(new_ids.at(k), old_ids.at(k)) << k;
    g_object_unref(root);
  }
}

void click(DbusmenuMenuitem* item) {
  dbusmenu_menuitem_handle_event(item, DBUSMENU_MENUITEM_EVENT_ACTIVATED, g_variant_new_int32(0), 0);
}

TEST(TrayMenuSync, KeptEntriesFollowTheirNewRecord) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  Records first({"x:Setting", "Plain"});
  menu_sync(root, first.array.data(), remember);
  DbusmenuMenuitem* setting = DBUSMENU_MENUITEM(dbusmenu_menuitem_get_children(root)->data);
  DbusmenuMenuitem* plain = DBUSMENU_MENUITEM(dbusmenu_menuitem_get_children(root)->next->data);
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(setting, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE), 0);

  Records second({"x:Setting", "Plain"});
  second.array[0].checked = 1;
  second.array[1].disabled = 1;
  menu_sync(root, second.array.data(), remember);
  ASSERT_EQ(dbusmenu_menuitem_get_children(root)->data, setting);
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(setting, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE), 1);
  EXPECT_FALSE(dbusmenu_menuitem_property_get_bool(plain, DBUSMENU_MENUITEM_PROP_ENABLED));

  picked = nullptr;
  click(setting);
  EXPECT_EQ(picked, &second.array[0]);
  picked = nullptr;
  click(plain);  // greyed: a panel may still send it
  EXPECT_EQ(picked, nullptr);

  Records third({"x:Setting", "Plain"});
  menu_sync(root, third.array.data(), remember);
  EXPECT_TRUE(dbusmenu_menuitem_property_get_bool(plain, DBUSMENU_MENUITEM_PROP_ENABLED));
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(setting, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE), 0);
  click(plain);
  EXPECT_EQ(picked, &third.array[1]);
  g_object_unref(root);
}

// A submenu of one check entry, as the tray keeps it (same child array) or
// makes it anew (new array) between two updates.
struct Submenu {
  std::vector<CTrayMenu> children;
  explicit Submenu(int checked) {
    children.push_back(CTrayMenu{"Allow DNS", nullptr, 0, checked, [](CTrayMenu*) {}, nullptr, nullptr, 1});
    children.push_back(CTrayMenu{});
  }
};

std::vector<CTrayMenu> top(const std::vector<Submenu*>& subs, bool lead) {
  std::vector<CTrayMenu> out;
  if (lead) out.push_back(CTrayMenu{"Joined", nullptr, 0, 0, [](CTrayMenu*) {}, nullptr, nullptr, 0});
  for (Submenu* s : subs) out.push_back(CTrayMenu{"net", nullptr, 0, 1, nullptr, nullptr, s->children.data(), 0});
  out.push_back(CTrayMenu{});
  return out;
}

DbusmenuMenuitem* entry_of(DbusmenuMenuitem* root, guint position) {
  DbusmenuMenuitem* sub = DBUSMENU_MENUITEM(g_list_nth_data(dbusmenu_menuitem_get_children(root), position));
  return DBUSMENU_MENUITEM(dbusmenu_menuitem_get_children(sub)->data);
}

TEST(TrayMenuSync, KeptChildArraysStayAsTheyAreAndNewOnesAreRead) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  Submenu kept(1), changing(0);
  auto first = top({&kept, &changing}, false);
  menu_sync(root, first.data(), remember);
  DbusmenuMenuitem* kept_entry = entry_of(root, 0);
  DbusmenuMenuitem* changing_entry = entry_of(root, 1);

  // The second submenu comes as a new array with its setting on; the first is
  // the same array, now behind a new entry.
  Submenu changed(1);
  auto second = top({&kept, &changed}, true);
  menu_sync(root, second.data(), remember);
  ASSERT_EQ(g_list_length(dbusmenu_menuitem_get_children(root)), 3u);
  EXPECT_EQ(entry_of(root, 1), kept_entry);
  EXPECT_EQ(entry_of(root, 2), changing_entry);
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(kept_entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE), 1);
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(changing_entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE), 1);
  picked = nullptr;
  click(kept_entry);
  EXPECT_EQ(picked, &kept.children[0]);
  click(changing_entry);
  EXPECT_EQ(picked, &changed.children[0]);

  // Going back to a new array for the kept one is read again.
  Submenu off(0);
  auto third = top({&off, &changed}, true);
  menu_sync(root, third.data(), remember);
  EXPECT_EQ(dbusmenu_menuitem_property_get_int(entry_of(root, 1), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE), 0);
  g_object_unref(root);
}

// What the exported menu announces while a sync runs: each property set on an
// entry and each entry added, removed or moved, by label. A panel reads one
// message per change, so a pick must touch only what it changed.
struct Announcements {
  std::vector<std::string> seen;

  static std::string label(DbusmenuMenuitem* item) {
    const char* text = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
    return text ? text : "-";
  }
  static void on_property(DbusmenuMenuitem* item, gchar* property, GVariant*, gpointer self) {
    static_cast<Announcements*>(self)->seen.push_back(label(item) + " " + property);
  }
  static void on_child(DbusmenuMenuitem* parent, DbusmenuMenuitem*, guint, gpointer self) {
    static_cast<Announcements*>(self)->seen.push_back(label(parent) + " children");
  }
  static void on_removed(DbusmenuMenuitem* parent, DbusmenuMenuitem*, gpointer self) {
    static_cast<Announcements*>(self)->seen.push_back(label(parent) + " children");
  }
  static void on_moved(DbusmenuMenuitem* parent, DbusmenuMenuitem*, guint, guint, gpointer self) {
    static_cast<Announcements*>(self)->seen.push_back(label(parent) + " children");
  }

  void watch(DbusmenuMenuitem* item) {
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_PROPERTY_CHANGED, G_CALLBACK(on_property), this);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_CHILD_ADDED, G_CALLBACK(on_child), this);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_CHILD_REMOVED, G_CALLBACK(on_removed), this);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_CHILD_MOVED, G_CALLBACK(on_moved), this);
    for (GList* l = dbusmenu_menuitem_get_children(item); l; l = l->next) watch(DBUSMENU_MENUITEM(l->data));
  }
};

// The tray's shape: a few top-level entries, then one submenu per network with
// its settings and a plain entry.
struct TrayShape {
  static constexpr int kNetworks = 40;
  std::vector<std::vector<CTrayMenu>> nets;
  std::vector<std::string> names;
  std::vector<CTrayMenu> top;

  TrayShape(const std::vector<bool>& dns_on, bool joined_greyed) {
    nets.resize(kNetworks);
    names.resize(kNetworks);
    for (int n = 0; n < kNetworks; ++n) names[n] = "net" + std::to_string(n);
    top.push_back(CTrayMenu{"Joined", nullptr, joined_greyed ? 1 : 0, 0, [](CTrayMenu*) {}, nullptr, nullptr, 0});
    top.push_back(CTrayMenu{"-", nullptr, 0, 0, nullptr, nullptr, nullptr, 0});
    for (int n = 0; n < kNetworks; ++n) {
      nets[n] = {CTrayMenu{"Allow DNS", nullptr, 0, dns_on[n] ? 1 : 0, [](CTrayMenu*) {}, nullptr, nullptr, 1},
                 CTrayMenu{"Disconnect", nullptr, 0, 0, [](CTrayMenu*) {}, nullptr, nullptr, 0}, CTrayMenu{}};
      top.push_back(CTrayMenu{names[n].c_str(), nullptr, 0, 1, nullptr, nullptr, nets[n].data(), 0});
    }
    top.push_back(CTrayMenu{});
  }
  // Points submenu n at the child array of `other` (kept unchanged).
  void keep(int n, TrayShape& other) { top[2 + n].submenu = other.nets[n].data(); }
};

TEST(TrayMenuSync, APickAnnouncesOnlyWhatItChanged) {
  struct Case {
    const char* name;
    std::vector<int> toggled;  // networks whose setting flips
    bool new_arrays_for_all;   // false: only toggled networks come as new arrays
    bool grey_joined;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one setting", {7}, false, false, {"Allow DNS toggle-state"}},
      {"one setting, every array new", {7}, true, false, {"Allow DNS toggle-state"}},
      {"nothing, every array new", {}, true, false, {}},
      {"two settings", {0, 39}, false, false, {"Allow DNS toggle-state", "Allow DNS toggle-state"}},
      {"a top entry greyed", {}, false, true, {"Joined enabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> before(TrayShape::kNetworks, false), after(TrayShape::kNetworks, false);
    for (int n = 0; n < TrayShape::kNetworks; n += 3) before[n] = after[n] = true;
    for (int n : c.toggled) after[n] = !after[n];
    TrayShape first(before, false), second(after, c.grey_joined);
    for (int n = 0; n < TrayShape::kNetworks; ++n) {
      const bool toggled = std::find(c.toggled.begin(), c.toggled.end(), n) != c.toggled.end();
      if (!toggled && !c.new_arrays_for_all) second.keep(n, first);
    }
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    menu_sync(root, first.top.data(), remember);
    Announcements heard;
    heard.watch(root);
    menu_sync(root, second.top.data(), remember);
    EXPECT_EQ(heard.seen, c.expected);
    // The check marks now shown are the new ones.
    for (int n = 0; n < TrayShape::kNetworks; ++n) {
      EXPECT_EQ(dbusmenu_menuitem_property_get_int(entry_of(root, 2 + n), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE),
                after[n] ? 1 : 0)
          << n;
    }
    g_object_unref(root);
  }
}

TEST(TrayMenuSync, LabelsAreLiteral) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  Records records({"a_b__c"});
  menu_sync(root, records.array.data(), remember);
  EXPECT_STREQ(dbusmenu_menuitem_property_get(DBUSMENU_MENUITEM(dbusmenu_menuitem_get_children(root)->data),
                                              DBUSMENU_MENUITEM_PROP_LABEL),
               "a__b____c");
  g_object_unref(root);
}

}  // namespace
