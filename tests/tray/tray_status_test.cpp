// The icon's state and its words, decided without a desktop; and the sentence
// for a session without any tray host.
#include <gtest/gtest.h>

#include "main/tray_menu.h"
#include "main/tray_status.h"
#include "tray_test_support.h"

namespace korvane::test {
namespace {

using Networks = std::vector<std::pair<std::string, Json>>;

// Checks how a connection flag, a hint and a network list become the tray's state, icon and title,
// and when the missing-host sentence is given. The first test feeds tray_status literal rows,
// whose lists come from a helper that keys its entries "1", "2" and so on and leaves out the
// status member for a null pointer. The second goes through a TrayHarness, where the same decision
// is taken from the client's state and cached answers, and the finished menu is compared as well.
Networks networks(std::initializer_list<const char*> statuses) {
  Networks out;
  int n = 0;
  for (const char* status : statuses) {
    Json net = Json::object();
    if (status != nullptr) net["status"] = status;
    out.emplace_back(std::to_string(++n), std::move(net));
  }
  return out;
}

TEST(TrayStatus, StateIconAndWordsFollowTheService) {
  struct Row {
    const char* what;
    bool connected;
    const char* hint;
    Networks nets;
    TrayState state;
    const char* icon;
    const char* title;
  };
  // Makes four entries in all. The three odd ones still count as networks in the title, but none
  // counts as waiting, so the expected words are "4 networks" with no sign-in part.
  Networks odd = networks({"OK"});
  odd.emplace_back("x", Json::array());                                // not an object
  odd.emplace_back("y", Json{{"status", 5}});                          // status of another type
  odd.emplace_back("z", Json{{"status", "authentication_required"}});  // case matters
  // With connected false the title is the hint itself, or "Korvane: offline" when the hint is
  // empty. With connected true the count picks the noun, "1 network" but "2 networks", and a
  // single waiting entry is enough to move the state from online to sso.
  const Row rows[] = {
      {"offline with hint",
       false,
       "Korvane service not listening on 127.0.0.1:9993",
       {},
       TrayState::offline,
       "korvane-ui-offline-symbolic",
       "Korvane service not listening on 127.0.0.1:9993"},
      {"offline without hint", false, "", {}, TrayState::offline, "korvane-ui-offline-symbolic", "Korvane: offline"},
      // Networks a stale cache still lists do not make a lost service online.
      {"offline with networks", false, "Korvane auth token not found", networks({"AUTHENTICATION_REQUIRED"}),
       TrayState::offline, "korvane-ui-offline-symbolic", "Korvane auth token not found"},
      {"nothing joined", true, "", {}, TrayState::online, "korvane-ui-online-symbolic", "Korvane: online, no networks"},
      {"one network", true, "", networks({"OK"}), TrayState::online, "korvane-ui-online-symbolic",
       "Korvane: online, 1 network"},
      {"two networks", true, "", networks({"OK", "REQUESTING_CONFIGURATION"}), TrayState::online,
       "korvane-ui-online-symbolic", "Korvane: online, 2 networks"},
      {"one waits for sign-in", true, "", networks({"OK", "AUTHENTICATION_REQUIRED"}), TrayState::sso,
       "korvane-ui-sso-symbolic", "Korvane: online, 2 networks, 1 waiting for sign-in"},
      {"all wait", true, "", networks({"AUTHENTICATION_REQUIRED", "AUTHENTICATION_REQUIRED", nullptr}), TrayState::sso,
       "korvane-ui-sso-symbolic", "Korvane: online, 3 networks, 2 waiting for sign-in"},
      {"odd members", true, "", odd, TrayState::online, "korvane-ui-online-symbolic", "Korvane: online, 4 networks"},
  };
  for (const Row& row : rows) {
    const TrayStatus status = tray_status(row.connected, row.hint, row.nets);
    EXPECT_EQ(status.state, row.state) << row.what;
    EXPECT_EQ(status.icon, row.icon) << row.what;
    EXPECT_EQ(status.title, row.title) << row.what;
  }
}

TEST(TrayStatus, ViewReadsTheSameAnswersAsTheMenu) {
  TrayHarness h;  // no port file, no token
  TrayView offline = build_tray_view(h.ctx);
  EXPECT_EQ(offline.status.state, TrayState::offline);
  // The menu's first entry repeats the status title and is disabled, which render shows as "
  // (grey)".
  EXPECT_EQ(render(offline.menu).front(), offline.status.title + " (grey)");

  h.online_with_fixtures();  // three networks, Corp VPN waiting for sign-in
  TrayView online = build_tray_view(h.ctx);
  EXPECT_EQ(online.status.state, TrayState::sso);
  EXPECT_EQ(online.status.title, "Korvane: online, 3 networks, 1 waiting for sign-in");
  // Comparing rendered text covers nesting, check marks and grey entries; of a callback it shows
  // no more than whether an enabled entry has one.
  EXPECT_EQ(render(online.menu), render(build_tray_menu(h.ctx)));

  // The cached documents, port and token stay in place, so this flag alone must turn the view
  // offline.
  h.state().online = false;  // the last poll got no answer
  EXPECT_EQ(build_tray_view(h.ctx).status.state, TrayState::offline);
}

TEST(TrayStatus, NoTrayHostMessageOnlyWithoutEitherHost) {
  const std::string expected =
      "Korvane UI: no system tray found \u2014 install or enable a StatusNotifierItem host such as the "
      "AppIndicator extension on GNOME; the icon will appear once one starts.";
  // One host of either kind is enough to silence the message.
  EXPECT_EQ(no_tray_host_message({false, false}), expected);
  EXPECT_EQ(no_tray_host_message({true, false}), std::nullopt);
  EXPECT_EQ(no_tray_host_message({false, true}), std::nullopt);
  EXPECT_EQ(no_tray_host_message({true, true}), std::nullopt);
  EXPECT_EQ(expected.find('\n'), std::string::npos);  // one line on standard error
}

}  // namespace
}  // namespace korvane::test
