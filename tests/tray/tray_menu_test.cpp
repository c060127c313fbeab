// The menu built from recorded service answers, as item trees.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "main/tray_main.h"
#include "main/tray_menu.h"
#include "tray_test_support.h"

namespace korvane::test {
namespace {

// The expected expiry texts in these tests are local times, so they hold only under a fixed zone.
// setenv() overwrites the zone of the machine, and tzset() makes the C library take up the new
// value.
class LocalTimeZone : public ::testing::Environment {
 public:
  // Five hours behind UTC, no daylight saving: local time differs from UTC.
  void SetUp() override {
    ::setenv("TZ", "EST5", 1);
    ::tzset();
  }
};
// The initializer does the work: it registers the environment before main() runs, so SetUp() is
// called ahead of the first test. GoogleTest takes ownership of the object, which is why nothing
// here deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalTimeZone);

// The end of the menu while START_ON_LOGIN is off. A test that turns it on has to spell these
// lines out, because the first one then gains a check mark.
const std::vector<std::string> kTail = {
    "Start UI at Login ", "---", "Secure Chat...", "About ", "Quit Korvane UI ",
};

// The first list is taken by value, so a shared constant such as kPlainTop is copied and stays
// unchanged when lines are appended.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pins the whole menu line by line: two spaces of indent per submenu level, "> " before a submenu
// title, "[x]" for a check mark. Corp VPN is at index 1 of the recorded list but comes first here,
// so the menu does not simply follow the order of the service's answer. The expiry of Game Night
// is midnight UTC on 1 January 2026, shown five hours earlier. The network waiting for a sign-on
// has its login entry twice, in its submenu and near the end of the menu.
TEST(TrayMenu, RecordedAnswersGiveTheFullMenu) {
  TrayHarness h;
  h.online_with_fixtures();
  const std::vector<std::string> expected = concat(
      {
          "My Address:  A1B2C3D4E5 ",
          "Join New Network...",
          "---",
          "---",
          "> 3f5a9c2e71d04b68\tCorp VPN   [x]",
          "  Network ID:\t\t  3f5a9c2e71d04b68",
          "  ---",
          "  Allow Managed Addresses [x]",
          "  Allow Assignment of Global IPs",
          "  Allow Default Router Override",
          "  Allow DNS Configuration [x]",
          "  ---",
          "  Ethernet:\t\t\t  aa:31:0f:5e:22:91 (grey)",
          "  Device:\t\t\t  kvn8b1e0c4d (grey)",
          "  Type:\t\t\t  PRIVATE (grey)",
          "  DNS Domain:\t\t  corp.example.com (grey)",
          "  ---",
          "  Status:\t\t\t  AUTHENTICATION_REQUIRED (grey)",
          "  Open SSO Login URL...",
          "  ---",
          "  Disconnect ",
          "> 8056c2e21c1d3f2a\thome-lab   [x]",
          "  Network ID:\t\t  8056c2e21c1d3f2a",
          "  ---",
          "  Allow Managed Addresses [x]",
          "  Allow Assignment of Global IPs",
          "  Allow Default Router Override",
          "  Allow DNS Configuration",
          "  ---",
          "  Ethernet:\t\t\t  d2:9e:4a:71:0b:3c (grey)",
          "  Device:\t\t\t  kvn3fa7c21 (grey)",
          "  Type:\t\t\t  PRIVATE (grey)",
          "  ---",
          "  Status:\t\t\t  OK (grey)",
          "  ---",
          "  > Managed Addresses ",
          "    10.147.20.12/24",
          "    fd80:56c2:e21c:1d3f:9999:93a1:b2c3:d4e5/88",
          "  > Managed Routes ",
          "    10.147.20.0/24 via kvn3fa7c21",
          "    192.168.50.0/24 via 10.147.20.1",
          "  ---",
          "  Disconnect ",
          "> c7e15f0a9b2d4e61\tGame Night   [x]",
          "  Network ID:\t\t  c7e15f0a9b2d4e61",
          "  ---",
          "  Allow Managed Addresses [x]",
          "  Allow Assignment of Global IPs",
          "  Allow Default Router Override",
          "  Allow DNS Configuration",
          "  ---",
          "  Ethernet:\t\t\t  5e:77:c0:18:a4:0d (grey)",
          "  Device:\t\t\t  kvnc7e15f0a (grey)",
          "  Type:\t\t\t  PUBLIC (grey)",
          "  ---",
          "  Status:\t\t\t  OK (grey)",
          "  Auth Expire:\t\t  2025-12-31 19:00:00 (grey)",
          "  ---",
          "  > Managed Addresses ",
          "    172.27.0.5/16",
          "  > Managed Routes ",
          "    172.27.0.0/16 via kvnc7e15f0a",
          "  ---",
          "  Disconnect ",
          "---",
          "3f5a9c2e71d04b68\tOpen SSO Login URL... ",
          "---",
      },
      kTail);
  EXPECT_EQ(render(build_tray_menu(h.ctx)), expected);
}

// One network (in a copy of the recorded list) changed, checked in its submenu.
struct NetworkCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  Json changes;  // merged into the recorded network "3f5a..." (Corp VPN)
  // The expected lines in the form submenu_lines() returns them, with the title line first.
  std::vector<std::string> submenu;
};

// Copies entry 1 of the recorded list and returns it as a list of one, the shape in which the
// service reports networks.
Json network_with(const Json& changes) {
  Json net = fixture_json("network.json")[1];
  for (const auto& [key, value] : changes.items()) {
    // A null at the top level of the changes removes the member, so {"name", nullptr} tests a
    // missing name and not a null one. Nulls deeper down, such as a route's "via", are stored as
    // they are.
    if (value.is_null()) {
      net.erase(key);
    } else {
      net[key] = value;
    }
  }
  return Json::array({net});
}

// Keeps submenu titles and whatever is indented below them, and drops plain top-level entries and
// separators. With one network in the list, what remains is that network's submenu. Nested titles
// such as "  > Managed Routes " pass through their indent.
std::vector<std::string> submenu_lines(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> lines;
  for (const auto& line : render(menu)) {
    if (line.rfind("  ", 0) == 0 || line.rfind("> ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The lines below the title that depend only on the recorded ID and the four settings. A case that
// changes one of those has to list the lines itself, as the ill-typed one does.
const std::vector<std::string> kPlainTop = {
    "  Network ID:\t\t  3f5a9c2e71d04b68",
    "  ---",
    "  Allow Managed Addresses [x]",
    "  Allow Assignment of Global IPs",
    "  Allow Default Router Override",
    "  Allow DNS Configuration [x]",
    "  ---",
};

class NetworkSubmenu : public ::testing::TestWithParam<NetworkCase> {};

// Each case gets a harness of its own, with the recorded status and the single changed network.
TEST_P(NetworkSubmenu, ShowsWhatTheServiceReports) {
  TrayHarness h;
  h.online(fixture_json("status.json"), network_with(GetParam().changes));
  EXPECT_EQ(submenu_lines(build_tray_menu(h.ctx)), GetParam().submenu);
}

// Nulls here are removals once network_with() applies them, so the grey detail lines vanish. The
// separator that follows them stays, which is why the cases below go on with "---" right after the
// one that ends kPlainTop.
const Json kNoDetails = {{"mac", nullptr}, {"portDeviceName", nullptr}, {"type", nullptr}, {"dns", nullptr}};

// Members of b win, so {"type", ""} replaces the null from kNoDetails. update() stores nulls
// instead of deleting the member, so they still reach network_with() as removals.
Json merged(Json a, const Json& b) {
  a.update(b);
  return a;
}

// Wrong types act like absent values: status 42 reads REQUESTING_CONFIGURATION, and "true" or 1
// leaves a setting unchecked. An empty type still gets its line, a missing one does not. Addresses
// that are not strings leave an empty Managed Addresses submenu, while routes without a string
// target give no routes submenu at all. Routes come with an empty "via" first (c, f), then the
// device (b), then addresses (a, e, d); a and e share a "via" and keep their listed order.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkSubmenu,
    ::testing::Values(
        NetworkCase{"ill_typed_members_fall_back",
                    {{"name", nullptr},
                     {"status", 42},
                     {"allowManaged", "true"},
                     {"allowDNS", 1},
                     {"mac", 7},
                     {"portDeviceName", nullptr},
                     {"type", nullptr},
                     {"dns", "corp"},
                     {"authenticationURL", nullptr}},
                    {"> 3f5a9c2e71d04b68\t   [x]", "  Network ID:\t\t  3f5a9c2e71d04b68", "  ---",
                     "  Allow Managed Addresses", "  Allow Assignment of Global IPs", "  Allow Default Router Override",
                     "  Allow DNS Configuration", "  ---", "  ---", "  Status:\t\t\t  REQUESTING_CONFIGURATION (grey)",
                     "  ---", "  Disconnect "}},
        NetworkCase{"underscores_and_empty_type_are_literal",
                    merged(kNoDetails, {{"name", "my_net"}, {"type", ""}, {"status", "OK"}}),
                    concat(concat({"> 3f5a9c2e71d04b68\tmy_net   [x]"}, kPlainTop),
                           {"  Type:\t\t\t   (grey)", "  ---", "  Status:\t\t\t  OK (grey)", "  ---",
                            "  Disconnect "})},
        NetworkCase{"routes_without_target_keep_only_the_separator",
                    merged(kNoDetails, {{"status", "OK"},
                                        {"routes", Json::array({{{"via", "10.0.0.1"}}, 5, {{"target", 1}}})},
                                        {"assignedAddresses", Json::array({1, nullptr})}}),
                    concat(concat({"> 3f5a9c2e71d04b68\tCorp VPN   [x]"}, kPlainTop),
                           {"  ---", "  Status:\t\t\t  OK (grey)", "  ---", "  > Managed Addresses ", "  ---",
                            "  Disconnect "})},
        NetworkCase{"routes_sort_devices_before_addresses",
                    merged(kNoDetails, {{"status", "OK"},
                                        {"routes", Json::array({{{"target", "a"}, {"via", "10.0.0.1"}},
                                                                {{"target", "b"}, {"via", "tap1"}},
                                                                {{"target", "c"}, {"via", nullptr}},
                                                                {{"target", "d"}, {"via", "fd00::1"}},
                                                                {{"target", "e"}, {"via", "10.0.0.1"}},
                                                                {{"target", "f"}, {"via", ""}}})}}),
                    concat(concat({"> 3f5a9c2e71d04b68\tCorp VPN   [x]"}, kPlainTop),
                           {"  ---", "  Status:\t\t\t  OK (grey)", "  ---", "  > Managed Routes ", "    c via ",
                            "    f via ", "    b via tap1", "    a via 10.0.0.1", "    e via 10.0.0.1",
                            "    d via fd00::1", "  ---", "  Disconnect "})},
        NetworkCase{"expiry_only_when_ok_and_representable",
                    merged(kNoDetails, {{"status", "OK"}, {"authenticationExpiryTime", -5}}),
                    concat(concat({"> 3f5a9c2e71d04b68\tCorp VPN   [x]"}, kPlainTop),
                           {"  ---", "  Status:\t\t\t  OK (grey)", "  ---", "  Disconnect "})},
        NetworkCase{"sso_entry_needs_a_url_string", merged(kNoDetails, {{"authenticationURL", 3}}),
                    concat(concat({"> 3f5a9c2e71d04b68\tCorp VPN   [x]"}, kPlainTop),
                           {"  ---", "  Status:\t\t\t  AUTHENTICATION_REQUIRED (grey)", "  ---", "  Disconnect "})}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty network list is a valid answer and differs from being offline: the usual entries stay,
// and one grey line stands where the submenus would be.
TEST(TrayMenu, ConnectedWithNothingJoined) {
  TrayHarness h;
  h.online(fixture_json("status.json"), Json::array());
  // Must be set before the build, which reads it for the check mark. The entry's text already ends
  // in a space, hence the two spaces before "[x]" in the expected line.
  START_ON_LOGIN = true;
  EXPECT_EQ(render(build_tray_menu(h.ctx)), concat({"My Address:  A1B2C3D4E5 ", "Join New Network...", "---",
                                                    "(no networks joined) (grey)", "---", "Start UI at Login  [x]"},
                                                   {"---", "Secure Chat...", "About ", "Quit Korvane UI "}));
}

TEST(TrayMenu, OfflineFormShowsTheHint) {
  TrayHarness h;  // no port file, no token
  EXPECT_EQ(render(build_tray_menu(h.ctx)),
            (std::vector<std::string>{"Korvane auth token not found (grey)", "Quit Korvane UI "}));
  h.online_with_fixtures();
  // The cached answers are still there, so this shows that the flag alone is enough to bring back
  // the two-line form.
  h.state().online = false;  // the last poll got no answer
  EXPECT_EQ(render(build_tray_menu(h.ctx)).size(), 2u);
}

// Networks that are not joined come after the joined ones: first the IDs still waiting to be
// listed, as grey lines, then saved networks with Reconnect and Forget.
TEST(TrayMenu, PendingJoinsAndSavedNetworks) {
  TrayHarness h;
  h.online_with_fixtures();
  // The ID the service already lists is here twice, so both copies have to go, not just the first
  // one found.
  h.ctx.pending_joins->value = {"8056c2e21c1d3f2a", "0123456789abcdef", "8056c2e21c1d3f2a"};
  // This network is saved and also joined. It must not appear a second time among the saved ones;
  // only old_net does.
  h.client().remember_network("8056c2e21c1d3f2a", "home-lab", "{}");
  h.client().remember_network("aaaaaaaaaaaaaaaa", "old_net", "{\"allowDNS\":true}");
  const auto lines = render(build_tray_menu(h.ctx));
  // Listed networks leave the pending list in the same build.
  EXPECT_EQ(h.ctx.pending_joins->value, std::vector<std::string>{"0123456789abcdef"});
  // Guards the iterator arithmetic below, which would be undefined on a shorter list.
  ASSERT_GT(lines.size(), 13u);
  // Counts from the end so that the joined networks' lines do not matter. The range holds nine
  // lines: it starts 13 from the end and leaves out the last four, which are kTail after its first
  // entry.
  const std::vector<std::string> after_networks(lines.end() - 13, lines.end() - 4);
  EXPECT_EQ(after_networks,
            (std::vector<std::string>{"0123456789abcdef (grey)", "---", "> aaaaaaaaaaaaaaaa\told_net  ", "  Reconnect",
                                      "  Forget", "---", "3f5a9c2e71d04b68\tOpen SSO Login URL... ", "---",
                                      "Start UI at Login "}));
}

// Top-level submenus: title -> (fingerprint, rendered children).
std::map<std::string, std::pair<std::string, std::vector<std::string>>> submenus(
    const std::vector<TrayMenuItem>& menu) {
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& item : menu) {
    if (const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value)) {
      // Keyed by title, so the titles in one menu must differ or the later submenu would replace
      // the earlier. Children are kept as rendered text, which lets two builds be compared.
      out[s->text] = {s->fingerprint, render(s->children)};
    }
  }
  return out;
}

// The tray keeps a shown submenu whose fingerprint is unchanged, so the
// fingerprint must change with anything its entries show or capture.
TEST(TrayMenu, SubmenuFingerprintsFollowTheirNetworkOnly) {
  const std::string changed = "8056c2e21c1d3f2a";
  struct Case {
    // More than a label for failures: the value "nothing" is tested below to tell that no
    // fingerprint may change.
    const char* what;
    void (*change)(Json& network);
  };
  const Case cases[] = {
      {"nothing", [](Json&) {}},
      {"a setting", [](Json& n) { n["allowDNS"] = !n.value("allowDNS", false); }},
      {"a route",
       [](Json& n) {
         n["routes"] = Json::array({{{"target", "10.9.0.0/16"}, {"via", nullptr}}});
       }},
      {"the status", [](Json& n) { n["status"] = "ACCESS_DENIED"; }},
      {"a member no entry shows", [](Json& n) { n["mtu"] = 1400; }},  // Disconnect saves it
  };
  TrayHarness h;
  h.online_with_fixtures();
  h.client().remember_network("aaaaaaaaaaaaaaaa", "old_net", "{\"allowDNS\":true}");
  const auto before = submenus(build_tray_menu(h.ctx));
  // Three recorded networks and the saved one.
  ASSERT_EQ(before.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, so changes do not pile up and each is compared with the same first
    // build.
    Json network = fixture_json("network.json");
    for (Json& n : network) {
      if (n["id"] == changed) c.change(n);
    }
    h.online(fixture_json("status.json"), network);
    const auto after = submenus(build_tray_menu(h.ctx));
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [title, now] : after) {
      // None of the changes touches a name, so the titles match those of the first build. A title
      // that is missing makes at() throw, which fails the test.
      const auto& then = before.at(title);
      EXPECT_FALSE(now.first.empty()) << title;
      const bool is_changed = title.rfind(changed, 0) == 0 && std::string(c.what) != "nothing";
      // Checked in both directions. A fingerprint that stays the same would leave old entries on
      // show, and one that changes for another network would have its submenu remade for nothing.
      EXPECT_EQ(now.first != then.first, is_changed) << title;
      // Ties the fingerprint to the text itself: should a submenu read differently for a reason
      // the cases did not intend, its fingerprint must differ as well.
      if (now.second != then.second) {
        EXPECT_NE(now.first, then.first) << title;
      }
    }
  }
  // A saved network's settings are what Reconnect sends.
  h.online_with_fixtures();
  // Same ID and name as before, so the title is unchanged and only the saved setting can account
  // for a new fingerprint.
  h.client().remember_network("aaaaaaaaaaaaaaaa", "old_net", "{\"allowDNS\":false}");
  const auto resaved = submenus(build_tray_menu(h.ctx));
  const std::string saved_title = "aaaaaaaaaaaaaaaa\told_net  ";
  EXPECT_NE(resaved.at(saved_title).first, before.at(saved_title).first);
}

// Values are milliseconds since 1970. 1767225600000 is midnight UTC on 1 January 2026, so 19:00
// the day before in local time; the .999 variant drops its fraction.
TEST(TrayMenu, AuthExpiryFormatting) {
  struct Case {
    Json value;
    std::optional<std::string> text;
  };
  // Zero, negative numbers, fractions and strings give no text. Neither do the largest 64-bit
  // values. The last two cases mark the upper end: 253402300800000 is the first moment of year
  // 10000 in UTC but still 9999 locally, and 366 days later the local year is 10000 too, so there
  // is no text.
  const Case cases[] = {
      {1767225600000, "2025-12-31 19:00:00"},
      {1767225600999, "2025-12-31 19:00:00"},
      {Json(uint64_t{1767225600000}), "2025-12-31 19:00:00"},
      {1, "1969-12-31 19:00:00"},
      {0, std::nullopt},
      {-1000, std::nullopt},
      {1767225600000.5, std::nullopt},
      {"1767225600000", std::nullopt},
      {Json(uint64_t{18446744073709551615u}), std::nullopt},
      {int64_t{9223372036854775807}, std::nullopt},
      {253402300800000, "9999-12-31 19:00:00"},
      {253402300800000 + 86400000LL * 366, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_auth_expiry(c.value), c.text) << c.value.dump();
}

TEST(TrayMenu, SsoNoticesOncePerEpisodeInIdOrder) {
  TrayHarness h;
  // Two networks waiting for a login, listed out of ID order.
  Json nets = Json::array({fixture_json("network.json")[1], fixture_json("network.json")[1]});
  // Gives the first copy an ID that sorts last, so list order and ID order differ.
  nets[0]["id"] = "ffff000000000000";
  h.online(fixture_json("status.json"), nets);
  const auto ids = [](const std::vector<SsoNotice>& v) {
    std::vector<std::string> out;
    for (const auto& n : v) out.push_back(n.id);
    return out;
  };
  const auto first = take_sso_notices(h.ctx);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"3f5a9c2e71d04b68", "ffff000000000000"}));
  EXPECT_EQ(first[0].message,
            "Korvane network 3f5a9c2e71d04b68 requires SSO authentication. Select 'Open SSO Login URL' to proceed.");
  EXPECT_EQ(first[0].url, "https://login.example.com/sso?nwid=3f5a9c2e71d04b68");
  // Taking the notices also marks both networks as told, so asking again while they still wait
  // gives nothing.
  EXPECT_TRUE(take_sso_notices(h.ctx).empty());

  // Logged in: a rebuild clears the mark, so needing a login again notifies again.
  h.state().cache["network"][0]["status"] = "OK";
  // The mark is cleared by a build that sees the network logged in. Without this call the change
  // to "OK" and back would go unnoticed and no second notice would come.
  build_tray_menu(h.ctx);
  h.state().cache["network"][0]["status"] = "AUTHENTICATION_REQUIRED";
  // The other network has waited all along, so its mark still stands and it is not announced
  // again.
  EXPECT_EQ(ids(take_sso_notices(h.ctx)), std::vector<std::string>{"ffff000000000000"});
}

// The tray keeps the network submenus it already shows; the builder then leaves
// their entries unmade. Made after all, they are the entries of a full build, and
// the menu around them is the same.
TEST(TrayMenu, SubmenusLeftToTheTrayMakeTheSameMenu) {
  TrayHarness h;
  h.online_with_fixtures();
  const auto full = render(build_tray_menu(h.ctx));
  std::vector<std::string> asked;
  // Returning true claims that the tray already shows the submenu with this fingerprint. The view
  // is copied into a string because the text behind it need not outlive the call.
  TrayView view = build_tray_view(h.ctx, [&asked](std::string_view fp) {
    asked.emplace_back(fp);
    return true;
  });
  size_t lazy = 0;
  for (TrayMenuItem& item : view.menu) {
    auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value);
    // A submenu that still has make_children was left unmade; the others already hold their
    // entries.
    if (!s || !s->make_children) continue;
    EXPECT_TRUE(s->children.empty());
    // Calling the stored function after the build must give the entries a full build would have
    // made, which the comparison with the full menu below confirms.
    s->children = s->make_children();
    ++lazy;
  }
  EXPECT_EQ(lazy, h.client().networks().size());
  // One question per network submenu, so nothing was asked twice and no network was passed over.
  EXPECT_EQ(asked.size(), lazy);
  for (const auto& fp : asked) EXPECT_FALSE(fp.empty());
  EXPECT_EQ(render(view.menu), full);

  // A kept submenu still counts for the sign-on state: logged in clears the
  // mark, so needing a login again notifies again.
  Json nets = Json::array({fixture_json("network.json")[1]});
  h.online(fixture_json("status.json"), nets);
  ASSERT_EQ(take_sso_notices(h.ctx).size(), 1u);
  h.state().cache["network"][0]["status"] = "OK";
  // Every submenu is left to the tray here, so the mark has to be cleared without making any
  // entries.
  build_tray_view(h.ctx, [](std::string_view) { return true; });
  h.state().cache["network"][0]["status"] = "AUTHENTICATION_REQUIRED";
  EXPECT_EQ(take_sso_notices(h.ctx).size(), 1u);
}

// A setting's answer changes its network in the cache at once; the rebuild
// that follows makes that network's submenu alone, with the new check mark,
// and keeps every other one the tray shows.
TEST(TrayMenu, APostAnswerRebuildsOnlyItsNetwork) {
  TrayHarness h;
  h.online_with_fixtures();
  const Json list = fixture_json("network.json");
  h.poll(fixture_json("status.json"), list);
  // Fingerprints from the build before the change, standing for what the tray has on show.
  std::set<std::string> shown;
  for (const TrayMenuItem& item : build_tray_menu(h.ctx)) {
    if (const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value)) shown.insert(s->fingerprint);
  }

  const std::string id = "8056c2e21c1d3f2a";
  Json answer;
  for (const Json& n : list) {
    if (n["id"] == id) answer = n;
  }
  // value() gives false when the member is missing, so the flip below works for either form of the
  // recorded network.
  const bool was = answer.value("allowDNS", false);
  answer["allowDNS"] = !was;
  ASSERT_TRUE(detail::apply_post_answer(h.state(), "network/" + id, answer.dump()));

  // The changed network has a new fingerprint that is not in the set, so it is the one submenu the
  // builder must make itself.
  TrayView view = build_tray_view(h.ctx, [&](std::string_view fp) { return shown.contains(std::string(fp)); });
  std::vector<std::string> made;
  for (const TrayMenuItem& item : view.menu) {
    const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value);
    // No make_children means the entries were made in this build. The title starts with the
    // network ID up to the tab.
    if (s && !s->make_children) made.push_back(s->text.substr(0, s->text.find('\t')));
  }
  EXPECT_EQ(made, std::vector<std::string>{id});
  const auto* dns = find_text(view.menu, {id + "\thome-lab  ", "Allow DNS Configuration"});
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->checked, !was);
}

// A menu with each patch put in place of the submenu it names.
void apply_patches(std::vector<TrayMenuItem>& menu, std::vector<SubmenuPatch> patches) {
  // A patch carries the fingerprint of the submenu it replaces, while the new submenu brings its
  // own for the next round. Fingerprints within a menu must be distinct, as the replacement is
  // moved into the first match. After the assignment s no longer points at a valid submenu and
  // must not be used.
  for (SubmenuPatch& p : patches) {
    for (TrayMenuItem& item : menu) {
      const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value);
      if (s && s->fingerprint == p.fingerprint) item = std::move(p.submenu);
    }
  }
}

// Listed in menu order, so comparing two results also compares the order of the submenus.
std::vector<std::string> fingerprints(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const TrayMenuItem& item : menu) {
    if (const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value)) out.push_back(s->fingerprint);
  }
  return out;
}

// A setting's answer is patched into its network's submenu alone, and the
// patched menu is the menu built whole, change after change.
TEST(TrayPatch, APatchedMenuIsTheMenuBuiltWhole) {
  TrayHarness h;
  h.online_with_fixtures();
  const Json list = fixture_json("network.json");
  h.poll(fixture_json("status.json"), list);
  TrayMemo memo;
  // With an empty predicate nothing is left to the tray, so the menu is complete. The same build
  // fills the memo that later patches are worked out from.
  std::vector<TrayMenuItem> menu = build_tray_view(h.ctx, {}, &memo).menu;
  ASSERT_TRUE(memo.valid);
  const auto nothing = patch_tray_view(h.ctx, memo);
  // An empty list of patches means the menu is already right. That is a different answer from no
  // value, which asks for a full build.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());

  const std::string id = "8056c2e21c1d3f2a";
  Json answer;
  for (const Json& n : list) {
    if (n["id"] == id) answer = n;
  }
  // The recorded network has the setting off, so each step is a real change and yields one patch.
  // Going back and forth shows that the memo moves on with each patch: if it stayed at the first
  // build, the second step would look like no change.
  for (const bool dns : {true, false, true}) {
    SCOPED_TRACE(dns);
    answer["allowDNS"] = dns;
    ASSERT_TRUE(detail::apply_post_answer(h.state(), "network/" + id, answer.dump()));
    auto patches = patch_tray_view(h.ctx, memo);
    ASSERT_TRUE(patches.has_value());
    ASSERT_EQ(patches->size(), 1u);
    apply_patches(menu, std::move(*patches));
    // Built without the memo, so this comparison does not refresh it and the next patch still
    // depends on the previous one.
    const std::vector<TrayMenuItem> whole = build_tray_menu(h.ctx);
    EXPECT_EQ(render(menu), render(whole));
    // The patched menu must also carry the new fingerprints, or the next patch would not find the
    // submenu it names.
    EXPECT_EQ(fingerprints(menu), fingerprints(whole));
    const auto* entry = find_text(menu, {id + "\thome-lab  ", "Allow DNS Configuration"});
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->checked, dns);
  }
}

// The fixtures' network whose status is "OK".
Json& home_lab(Json& list) {
  // Returns a reference into the caller's list, so edits through it change that list. It must not
  // be kept across adding or removing networks.
  for (Json& n : list) {
    if (n["id"] == "8056c2e21c1d3f2a") return n;
  }
  throw std::runtime_error("no home-lab in the fixtures");
}

// What a network's submenu alone cannot show is built whole.
TEST(TrayPatch, ChangesBeyondANetworksOwnSubmenuAreBuiltWhole) {
  using Change = std::function<void(TrayHarness&, Json & status, Json & list)>;
  // Several of these show outside the submenu's own entries: a name is part of the title, a
  // waiting sign-on and a pending join add top-level lines, and a joined or left network changes
  // the number of submenus. Some changes act on the harness or on START_ON_LOGIN and not on the
  // answers.
  const std::pair<const char*, Change> cases[] = {
      {"a network renamed", [](TrayHarness&, Json&, Json& list) { home_lab(list)["name"] = "lab"; }},
      {"a network waiting for a sign-on",
       [](TrayHarness&, Json&, Json& list) { home_lab(list)["status"] = "AUTHENTICATION_REQUIRED"; }},
      {"a network joined",
       [](TrayHarness&, Json&, Json& list) {
         Json added = list[1];
         added["id"] = "0123456789abcdef";
         list.push_back(added);
       }},
      {"a network left", [](TrayHarness&, Json&, Json& list) { list.erase(0); }},
      {"the service's version", [](TrayHarness&, Json& status, Json&) { status["version"] = "9.9.9"; }},
      {"a join waiting to be listed",
       [](TrayHarness& h, Json&, Json&) { h.ctx.pending_joins->value.push_back("0123456789abcdef"); }},
      {"start at login turned on", [](TrayHarness&, Json&, Json&) { START_ON_LOGIN = true; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    // A new harness per case, so a pending join or a changed list does not reach the next one.
    TrayHarness h;
    Json status = fixture_json("status.json");
    Json list = fixture_json("network.json");
    h.online_polled(status, list);
    TrayMemo memo;
    build_tray_view(h.ctx, {}, &memo);
    // The refusal below should come from the change, so the memo has to be usable at this point.
    ASSERT_TRUE(memo.valid);
    change(h, status, list);
    // Polling comes after the change so that edits to the local status and list reach the state
    // that the patch is worked out from.
    h.poll(status, list);
    // No value tells the caller to build the whole menu again; an empty list would wrongly say
    // that nothing changed.
    EXPECT_FALSE(patch_tray_view(h.ctx, memo).has_value());
  }
}

}  // namespace
}  // namespace korvane::test
