// What the menu's callables queue on the client, and the join dialog's output.
#include <gtest/gtest.h>

#include "desktop_fake.h"
#include "main/desktop.h"
#include "main/tray_actions.h"
#include "main/tray_menu.h"
#include "tray_test_support.h"

namespace korvane::test {
namespace {

using Posts = std::deque<std::pair<std::string, std::string>>;

// Finds the entry by its path of labels and runs its callback directly, as a click would. The
// ASSERT macros return only from this helper, so a missing entry marks the test as failed but the
// caller carries on with its next line. The path must not be empty, as its last label names the
// entry in the messages.
void pick(const std::vector<TrayMenuItem>& menu, const std::vector<std::string>& path) {
  const auto* item = find_text(menu, path);
  ASSERT_NE(item, nullptr) << path.back();
  ASSERT_TRUE(item->callback) << path.back();
  item->callback();
}

// The tab and the two trailing spaces belong to the label: the tests compare it whole with
// rendered lines such as "> " + kHome.
const std::string kHome = "8056c2e21c1d3f2a\thome-lab  ";
const std::string kCorp = "3f5a9c2e71d04b68\tCorp VPN  ";

// The posted value is the negation of what the menu shows. The same DNS entry therefore posts true
// for kHome, where the fixtures have it off, and false for kCorp, where it is on.
TEST(TrayActions, SettingsPostTheOppositeOfTheShownMark) {
  struct Case {
    std::string network, entry;
    std::pair<std::string, std::string> post;
  };
  const Case cases[] = {
      {kHome, "Allow Managed Addresses", {"network/8056c2e21c1d3f2a", "{ \"allowManaged\": false }"}},
      {kHome, "Allow Assignment of Global IPs", {"network/8056c2e21c1d3f2a", "{ \"allowGlobal\": true }"}},
      {kHome, "Allow Default Router Override", {"network/8056c2e21c1d3f2a", "{ \"allowDefault\": true }"}},
      {kHome, "Allow DNS Configuration", {"network/8056c2e21c1d3f2a", "{ \"allowDNS\": true }"}},
      {kCorp, "Allow DNS Configuration", {"network/3f5a9c2e71d04b68", "{ \"allowDNS\": false }"}},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so the queue compared below holds the posts of this case alone.
    TrayHarness h;
    h.online_with_fixtures();
    const auto menu = build_tray_menu(h.ctx);
    // Two picks before a rebuild post the same captured value twice.
    pick(menu, {c.network, c.entry});
    // The second pick uses the old menu on purpose. If the callback read the current state and
    // flipped it, the two posts could differ.
    pick(menu, {c.network, c.entry});
    // Comparing the whole queue checks path, body, order and number of posts together.
    EXPECT_EQ(h.state().pending_posts, (Posts{c.post, c.post})) << c.entry;
    EXPECT_TRUE(h.state().pending_deletes.empty());
  }
}

TEST(TrayActions, DisconnectSavesThenReconnectAndForget) {
  TrayHarness h;
  h.online_with_fixtures();
  // This copy is edited later and put back as the service's new list, so the cache itself stays
  // untouched until then.
  Json nets = h.state().cache["network"];
  // Taken before the disconnect, because this exact text is expected twice: in the saved entry and
  // as the body of the reconnect post.
  const std::string settings = nets[0].dump();  // 8056..., compact
  pick(build_tray_menu(h.ctx), {kHome, "Disconnect "});
  // Leaving is a queued delete and nothing else; the settings are kept locally rather than posted.
  EXPECT_EQ(h.state().pending_deletes, std::deque<std::string>{"network/8056c2e21c1d3f2a"});
  EXPECT_TRUE(h.state().pending_posts.empty());
  EXPECT_EQ(h.client().saved_networks(), (std::vector<SavedNetwork>{{"8056c2e21c1d3f2a", "home-lab", settings}}));

  // While still listed, the saved entry stays hidden.
  for (const auto& line : render(build_tray_menu(h.ctx))) EXPECT_NE(line, "> " + kHome);

  // The service stops listing it: it shows among the saved networks.
  nets.erase(0);
  // Replacing the cached list and clearing the queue stands for the service having carried out the
  // delete. Only then may the saved entry appear.
  h.state().cache["network"] = nets;
  h.state().pending_deletes.clear();
  // This menu is kept for both picks below, so Forget runs from a menu built before Reconnect was
  // chosen.
  auto menu = build_tray_menu(h.ctx);
  const auto lines = render(menu);
  const auto at = std::find(lines.begin(), lines.end(), "> " + kHome);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), "  Reconnect");
  EXPECT_EQ(*(at + 2), "  Forget");

  pick(menu, {kHome, "Reconnect"});
  // The body is the text saved at the disconnect, byte for byte, so the network comes back with
  // its former settings.
  EXPECT_EQ(h.state().pending_posts, (Posts{{"network/8056c2e21c1d3f2a", settings}}));

  // Lowered here so that a raised flag below can only come from Forget.
  h.ctx.dirty->store(false);
  pick(menu, {kHome, "Forget"});
  EXPECT_TRUE(h.client().saved_networks().empty());
  EXPECT_TRUE(h.ctx.dirty->load());
  // A fresh menu is needed for this check, since the old one still holds the forgotten entry.
  for (const auto& line : render(build_tray_menu(h.ctx))) EXPECT_NE(line, "> " + kHome);
}

TEST(TrayActions, AListThatCannotBeSavedIsNamedButTheLeaveStillGoes) {
  TrayHarness h;
  h.online_with_fixtures();
  // The desktop record is one static object for the whole process, so notices from an earlier test
  // would otherwise be counted here.
  reset_desktop();
  // A regular file where the list's folder should be: every save fails, even as root.
  write_text(h.dir() + "/blocker", "");
  NETWORK_CACHE_PATH = h.dir() + "/blocker/saved_networks.json";

  pick(build_tray_menu(h.ctx), {kHome, "Disconnect "});
  EXPECT_EQ(h.state().pending_deletes, std::deque<std::string>{"network/8056c2e21c1d3f2a"});
  // An empty list lets the saved entry show. That Forget can be reached at all proves the entry
  // was kept in memory although writing it to disk had failed.
  h.state().cache["network"] = Json::array();
  pick(build_tray_menu(h.ctx), {kHome, "Forget"});

  // Stops the test before the two indexed reads below if a notice is missing: one is due for the
  // failed save at Disconnect, one for that at Forget.
  ASSERT_EQ(desktop().notices.size(), 2u);
  EXPECT_EQ(desktop().notices[0].message, "Korvane could not save its list of left networks to " + NETWORK_CACHE_PATH +
                                              ", so home-lab will not be offered for Reconnect after a restart.");
  // The Forget notice names the network by its id, while the Disconnect notice uses its name.
  EXPECT_EQ(desktop().notices[1].message, "Korvane could not save its list of left networks to " + NETWORK_CACHE_PATH +
                                              ", so 8056c2e21c1d3f2a may be listed again after a restart.");
}

TEST(TrayActions, ReconnectOfAnImportedEntrySendsAnEmptyBody) {
  TrayHarness h;
  h.online(fixture_json("status.json"), Json::array());
  // The entry has an id and a name but no stored settings. The service's list is empty, so nothing
  // hides the entry from the menu.
  h.state().saved_network_map = {{"0123456789abcdef", {{"id", "0123456789abcdef"}, {"name", "imported"}}}};
  pick(build_tray_menu(h.ctx), {"0123456789abcdef\timported  ", "Reconnect"});
  // With no settings to send back the body is empty, unlike the "{}" that a join from the dialog
  // posts.
  EXPECT_EQ(h.state().pending_posts, (Posts{{"network/0123456789abcdef", ""}}));
}

TEST(TrayActions, OutsideIdsStayOneRequestPathSegment) {
  TrayHarness h;
  Json nets = Json::array({fixture_json("network.json")[0]});
  // Put into a request path unescaped, the slashes would add segments and the question mark would
  // begin a query.
  nets[0]["id"] = "../../peer?x=1";
  h.online(fixture_json("status.json"), nets);
  pick(build_tray_menu(h.ctx), {"../../peer?x=1\thome-lab  ", "Allow DNS Configuration"});
  ASSERT_EQ(h.state().pending_posts.size(), 1u);
  const std::string path = h.state().pending_posts.front().first;
  EXPECT_EQ(path.rfind("network/", 0), 0u);
  // "network/" is 8 characters long, so the search starts just behind its own slash and any hit
  // would come from the id.
  EXPECT_EQ(path.find('/', 8), std::string::npos) << path;
  EXPECT_EQ(path.find('?'), std::string::npos) << path;
}

TEST(TrayActions, QuitOnlyRaisesTheFlag) {
  TrayHarness h;
  h.online_with_fixtures();
  pick(build_tray_menu(h.ctx), {"Quit Korvane UI "});
  // The callback only sets a flag that others can read; the test process goes on running after the
  // pick.
  EXPECT_TRUE(h.ctx.quit_requested->load());
  EXPECT_TRUE(h.state().pending_posts.empty());
}

TEST(TrayActions, CopyEntriesCopyAndTell) {
  struct Case {
    std::vector<std::string> entry;
    std::string copied;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {{"My Address:  A1B2C3D4E5 "}, "A1B2C3D4E5", std::nullopt},
      {{kHome, "Network ID:\t\t  8056c2e21c1d3f2a"}, "8056c2e21c1d3f2a", "Copied network ID to clipboard."},
      {{kHome, "Managed Addresses ", "10.147.20.12/24"}, "10.147.20.12", "Copied address to clipboard."},
      {{kHome, "Managed Addresses ", "fd80:56c2:e21c:1d3f:9999:93a1:b2c3:d4e5/88"},
       "fd80:56c2:e21c:1d3f:9999:93a1:b2c3:d4e5",
       "Copied address to clipboard."},
      {{kHome, "Managed Routes ", "192.168.50.0/24 via 10.147.20.1"},
       "192.168.50.0/24 via 10.147.20.1",
       "Copied managed route to clipboard."},
      {{kHome, "Managed Routes ", "10.147.20.0/24 via kvn3fa7c21"},
       "10.147.20.0/24 via kvn3fa7c21",
       "Copied managed route to clipboard."},
  };
  for (const auto& c : cases) {
    TrayHarness h;
    h.online_with_fixtures();
    reset_desktop();
    pick(build_tray_menu(h.ctx), c.entry);
    EXPECT_EQ(desktop().copies, std::vector<std::string>{c.copied}) << c.entry.back();
    // The expected count follows from the case: one notice when a text is given, none otherwise.
    // It must hold before the first notice is read.
    ASSERT_EQ(desktop().notices.size(), c.notice ? 1u : 0u) << c.entry.back();
    if (c.notice) {
      EXPECT_EQ(desktop().notices[0].message, *c.notice);
    }
    EXPECT_TRUE(h.state().pending_posts.empty());
  }
}

TEST(TrayActions, ACopyThatFailsSaysSoAndShowsTheText) {
  // The entry without a notice of its own and one with "Copied ..." alike.
  for (const auto& entry : std::vector<std::vector<std::string>>{{"My Address:  A1B2C3D4E5 "},
                                                                 {kHome, "Network ID:\t\t  8056c2e21c1d3f2a"}}) {
    TrayHarness h;
    h.online_with_fixtures();
    reset_desktop();
    // Set after reset_desktop(), which replaces the whole record and with it this flag.
    desktop().fail_copy = true;
    pick(build_tray_menu(h.ctx), entry);
    ASSERT_EQ(desktop().notices.size(), 1u) << entry.back();
    const std::string& message = desktop().notices[0].message;
    // The fake records the text before it reports failure, so copies.at(0) is the text that was
    // tried, and the notice has to contain it.
    EXPECT_EQ(message, copy_failed_message(desktop().copies.at(0))) << entry.back();
    EXPECT_EQ(message.find("Copied"), std::string::npos) << message;
    EXPECT_NE(message.find(desktop().copies.at(0)), std::string::npos) << message;
  }
  // A page that could not be opened nor copied is shown for copying by hand.
  reset_desktop();
  // Both steps fail in turn: the open fails, the copy that replaces it fails too, and the notice
  // is the last way to hand over the address.
  desktop().fail_open = desktop().fail_copy = true;
  open_url_or_tell("https://login.example.com/sso");
  ASSERT_EQ(desktop().notices.size(), 1u);
  EXPECT_EQ(desktop().notices[0].message.find("was copied"), std::string::npos) << desktop().notices[0].message;
  EXPECT_NE(desktop().notices[0].message.find("by hand:\nhttps://login.example.com/sso"), std::string::npos);
}

TEST(TrayActions, AnAddressWithoutPrefixIsCopiedWhole) {
  TrayHarness h;
  Json nets = Json::array({fixture_json("network.json")[0]});
  // There is no slash to cut at, so the copied text must be the complete address and not an empty
  // or shortened one.
  nets[0]["assignedAddresses"] = Json::array({"10.1.2.3"});
  h.online(fixture_json("status.json"), nets);
  reset_desktop();
  pick(build_tray_menu(h.ctx), {kHome, "Managed Addresses ", "10.1.2.3"});
  EXPECT_EQ(desktop().copies, std::vector<std::string>{"10.1.2.3"});
}

TEST(TrayActions, SsoEntriesOpenTheLoginPage) {
  const std::string url = "https://login.example.com/sso?nwid=3f5a9c2e71d04b68";
  // The page can be reached in two ways: inside the network's submenu, and from an entry at the
  // top level of the menu.
  for (const auto& entry : std::vector<std::vector<std::string>>{{kCorp, "Open SSO Login URL..."},
                                                                 {"3f5a9c2e71d04b68\tOpen SSO Login URL... "}}) {
    TrayHarness h;
    h.online_with_fixtures();
    reset_desktop();
    pick(build_tray_menu(h.ctx), entry);
    EXPECT_EQ(desktop().opened, std::vector<std::string>{url}) << entry.back();
    // The open succeeds here, so the fallback of copying the address and telling the user must not
    // run.
    EXPECT_TRUE(desktop().copies.empty());
    EXPECT_TRUE(desktop().notices.empty());
  }
}

TEST(TrayActions, AnAddressThatCannotBeOpenedIsCopiedAndNamed) {
  struct Case {
    std::string url;
    bool handler_fails;
  };
  const Case cases[] = {
      {"https://login.example.com/sso?nwid=3f5a9c2e71d04b68", true},  // no browser
      {"file:///etc/passwd", false},                                  // refused before any handler
  };
  for (const auto& c : cases) {
    reset_desktop();
    // For the file address this stays false: the fake reports failure anyway, because is_web_url()
    // rejects it.
    desktop().fail_open = c.handler_fails;
    open_url_or_tell(c.url);
    EXPECT_EQ(desktop().copies, std::vector<std::string>{c.url});
    ASSERT_EQ(desktop().notices.size(), 1u);
    EXPECT_NE(desktop().notices[0].message.find(c.url), std::string::npos) << desktop().notices[0].message;
  }
  // The counterpart: an address that opens leaves neither a copy nor a notice.
  reset_desktop();
  open_url_or_tell("https://example.com/");
  EXPECT_TRUE(desktop().copies.empty());
  EXPECT_TRUE(desktop().notices.empty());
}

TEST(JoinOutput, ParsesTheIdAfterTheFirstMarker) {
  struct Case {
    std::string output;
    std::optional<std::string> id;
  };
  // The id is the 16 characters after the first marker. Noise before it, text after it and a
  // missing newline do not matter, but 15 characters or a marker with one "!" too few give no id.
  const Case cases[] = {
      {"!!!JOIN8056c2e21c1d3f2a\n", "8056c2e21c1d3f2a"},
      {"Gtk-Message: hello\n!!!JOIN8056c2e21c1d3f2a\n!!!JOIN1111111111111111\n", "8056c2e21c1d3f2a"},
      {"!!!JOIN8056c2e21c1d3f2a", "8056c2e21c1d3f2a"},
      {"!!!JOIN8056c2e21c1d3f2aTRAILING", "8056c2e21c1d3f2a"},
      {"!!!JOIN8056c2e21c1d3f2", std::nullopt},
      {"", std::nullopt},
      {"!!JOIN8056c2e21c1d3f2a\n", std::nullopt},
      {"\xff\xfe!!!JOIN8056c2e21c1d3f2a\n", "8056c2e21c1d3f2a"},
  };
  // Decoding comes first, as in the last case, where two invalid bytes stand before the marker and
  // must not hide it.
  for (const auto& c : cases) EXPECT_EQ(parse_join_output(decode_utf8_lossy(c.output)), c.id) << c.output;
}

TEST(JoinOutput, LossyDecoding) {
  EXPECT_EQ(decode_utf8_lossy("plain"), "plain");
  EXPECT_EQ(decode_utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literals are split because a hex escape takes every hex digit that follows, so the "b"
  // would become part of it.
  EXPECT_EQ(decode_utf8_lossy("a\xff"
                              "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xc3"), "\xef\xbf\xbd");                                  // cut sequence
  // Each rejected byte becomes one U+FFFD, written EF BF BD in UTF-8: three here, two for the
  // overlong pair and one for the cut sequence. Valid text of any length passes unchanged.
  EXPECT_EQ(decode_utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(decode_utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
  EXPECT_EQ(decode_utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(JoinOutput, FinishQueuesTheJoinAndShowsItPending) {
  TrayHarness h;
  h.online(fixture_json("status.json"), Json::array());
  // Lowered first, so the check further down shows that finish_join() raised it.
  h.ctx.dirty->store(false);
  finish_join(h.ctx, std::string("noise\n!!!JOIN0123456789abcdef\n"));
  EXPECT_EQ(h.state().pending_posts, (Posts{{"network/0123456789abcdef", "{}"}}));
  // The id is also remembered as pending, because the service's list is still empty and the menu
  // would otherwise show no trace of the join.
  EXPECT_EQ(h.ctx.pending_joins->value, std::vector<std::string>{"0123456789abcdef"});
  EXPECT_TRUE(h.ctx.dirty->load());
  const auto lines = render(build_tray_menu(h.ctx));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0123456789abcdef (grey)"), lines.end());
  // The placeholder for an empty list has to give way as soon as one join is pending.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "(no networks joined) (grey)"), lines.end());

  // Cancelled, closed, or never started: nothing changes.
  for (const std::optional<std::string>& out :
       {std::optional<std::string>(""), std::optional<std::string>("x"), std::optional<std::string>()}) {
    // The three outputs are an empty one, one without a marker and none at all. The sizes below
    // stay at 1, the join queued before.
    finish_join(h.ctx, out);
  }
  EXPECT_EQ(h.state().pending_posts.size(), 1u);
  EXPECT_EQ(h.ctx.pending_joins->value.size(), 1u);
}

TEST(Desktop, MarkupIsEscaped) {
  // Text that already looks escaped is escaped again, so "&amp;" is displayed as those five
  // characters. Apostrophes are left as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"<b>net</b> & co", "&lt;b&gt;net&lt;/b&gt; &amp; co"},
      {"Select 'Open SSO Login URL' to proceed.", "Select 'Open SSO Login URL' to proceed."},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_markup(in), out) << in;
}

TEST(Desktop, OnlyWebAddressesAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://login.example.com/sso?nwid=1", true},
      {"HTTP://example.com", true},
      {"http://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"https://example.com/\nx", false},
      {" https://example.com", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_web_url(url), ok) << url;
}

}  // namespace
}  // namespace korvane::test
