// Which changes of the service become notices: fed sequences of readings as
// the main loop takes them from the client's cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "main/tray_change_notices.h"
#include "tray_test_support.h"

namespace korvane::test {
namespace {

using Kind = ChangeNotice::Kind;
// A fixed time in milliseconds, so no result depends on the clock of the machine. kMinute uses the
// same unit.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kMinute = 60'000;

// The defaults describe one network without a sign-on end, so most cases name only the status they
// are about.
NetworkReading net(std::string status, int64_t expiry = 0, std::string id = "c7d3a1f0e8b24a61",
                   std::string name = "home-lab") {
  return {std::move(id), std::move(name), std::move(status), expiry};
}

ServiceReading online(std::vector<NetworkReading> networks, int64_t now = kNow) {
  return {true, std::move(networks), now};
}
// An offline reading carries no networks. The watch must not take that for having left them all,
// which the outage cases further down check.
ServiceReading offline(int64_t now = kNow) { return {false, {}, now}; }

// The messages of every notice a sequence of readings gives, per reading.
std::vector<std::vector<std::string>> run(ChangeWatch& watch, const std::vector<ServiceReading>& readings) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : readings) {
    std::vector<std::string> messages;
    // Each update() also moves the watch on to the new reading, so the readings must be fed once
    // each and in order.
    for (const auto& n : watch.update(r)) messages.push_back(n.message);
    out.push_back(messages);
  }
  return out;
}

TEST(ChangeNotices, NothingAtStartUpNorWhileNothingChanges) {
  const std::vector<ServiceReading> starts[] = {
      {offline(), offline(), offline()},
      {online({net("ACCESS_DENIED")}), online({net("ACCESS_DENIED")})},
      // A sign-on that ends a minute after start is not announced at start.
      {online({net("OK", kNow + kMinute)}), online({net("OK", kNow + kMinute)}, kNow + 30'000)},
      {online({net("AUTHENTICATION_REQUIRED")}), online({net("AUTHENTICATION_REQUIRED")})},
  };
  for (const auto& readings : starts) {
    // A new watch for each sequence, since the first reading a watch gets is its starting point
    // and gives no notice.
    ChangeWatch watch({});
    for (const auto& messages : run(watch, readings)) EXPECT_TRUE(messages.empty()) << messages.front();
  }
}

TEST(ChangeNotices, TheServiceGoingAndComingBackIsToldOnceEach) {
  ChangeWatch watch({});
  // The six readings make two changes: reading 1 is the first without an answer, and reading 4 the
  // first with one again. The four others must stay silent.
  const auto said = run(watch, {online({net("OK")}), offline(), offline(), offline(), online({net("OK")}),
                                online({net("OK")})});
  ASSERT_EQ(said.size(), 6u);
  EXPECT_TRUE(said[0].empty());
  ASSERT_EQ(said[1].size(), 1u);
  EXPECT_EQ(said[1][0].find("The Korvane service stopped answering"), 0u) << said[1][0];
  EXPECT_TRUE(said[2].empty() && said[3].empty());
  EXPECT_EQ(said[4], std::vector<std::string>{"The Korvane service is answering again."});
  EXPECT_TRUE(said[5].empty());
  // Offline at start: its coming up is a change too.
  ChangeWatch late({});
  // Index 1 is the second reading. It gives a notice although this watch has never seen the
  // service up.
  EXPECT_EQ(run(late, {offline(), online({})})[1], std::vector<std::string>{"The Korvane service is answering again."});
}

TEST(ChangeNotices, ANetworkStartingOrStoppingToWork) {
  const std::string stopped = "Korvane network c7d3a1f0e8b24a61 (home-lab) stopped working: its status is ";
  const std::string working = "Korvane network c7d3a1f0e8b24a61 (home-lab) is working now.";
  struct Case {
    const char* what;
    std::vector<ServiceReading> readings;
    std::vector<std::string> last;  // what the last reading gives
  };
  // What counts is the last settled state. In "failed while configured", OK is followed by
  // configuration, which says nothing, and then by PORT_ERROR, which is compared with the earlier
  // OK and reported. Moving from one failure to another is no change.
  const Case cases[] = {
      {"to a failure", {online({net("OK")}), online({net("ACCESS_DENIED")})}, {stopped + "ACCESS_DENIED."}},
      {"back to OK", {online({net("NOT_FOUND")}), online({net("OK")})}, {working}},
      {"between failures", {online({net("NOT_FOUND")}), online({net("ACCESS_DENIED")})}, {}},
      // Configuration in progress says nothing either way (a restarted service).
      {"reconfigured", {online({net("OK")}), online({net("REQUESTING_CONFIGURATION")}), online({net("OK")})}, {}},
      {"failed while configured",
       {online({net("OK")}), online({net("REQUESTING_CONFIGURATION")}), online({net("PORT_ERROR")})},
       {stopped + "PORT_ERROR."}},
      // Waiting for sign-in has its own notice with the page to open.
      {"needs sign-in", {online({net("OK")}), online({net("AUTHENTICATION_REQUIRED")})}, {}},
      {"signed in", {online({net("OK")}), online({net("AUTHENTICATION_REQUIRED")}), online({net("OK")})}, {working}},
      // Leaving and joining are the user's own doing.
      {"left and joined again", {online({net("OK")}), online({}), online({net("ACCESS_DENIED")})}, {}},
      {"joined later", {online({}), online({net("REQUESTING_CONFIGURATION")}), online({net("OK")})}, {}},
      // An outage does not make every network fail; what differs after it does.
      {"outage", {online({net("OK")}), offline(), online({net("OK")})}, {}},
      {"changed during an outage",
       {online({net("OK")}), offline(), online({net("NOT_FOUND")})},
       {stopped + "NOT_FOUND."}},
  };
  for (const auto& c : cases) {
    ChangeWatch watch({});
    const auto said = run(watch, c.readings);
    // Notices about the service itself are dropped, so the outage cases can be compared by their
    // network messages alone. Those of earlier readings are not compared at all.
    std::vector<std::string> last;
    for (const auto& m : said.back()) {
      // rfind with position 0 tests only the beginning of the message.
      if (m.rfind("The Korvane service", 0) != 0) last.push_back(m);
    }
    EXPECT_EQ(last, c.last) << c.what;
  }
}

TEST(ChangeNotices, ASignOnAboutToEndIsWarnedOnceWithItsNetwork) {
  ChangeWatch watch({});
  const int64_t expiry = kNow + 30 * kMinute;
  // The sign-on ends 30 minutes after the first reading. Six minutes before the end is still too
  // early, 61 seconds before it gives the warning, and 30 seconds before it must not repeat it.
  std::vector<ServiceReading> readings = {
      online({net("OK", expiry)}), online({net("OK", expiry)}, expiry - 6 * kMinute),  // not yet
      online({net("OK", expiry)}, expiry - 61'000),                                    // a minute and a second away
      online({net("OK", expiry)}, expiry - 30'000),                                    // already told
  };
  std::vector<std::vector<ChangeNotice>> said;
  for (const auto& r : readings) said.push_back(watch.update(r));
  EXPECT_TRUE(said[0].empty() && said[1].empty() && said[3].empty());
  ASSERT_EQ(said[2].size(), 1u);
  EXPECT_EQ(said[2][0].kind, Kind::sso_expiry);
  EXPECT_EQ(said[2][0].network_id, "c7d3a1f0e8b24a61");
  // The minutes are rounded up: 61 seconds are announced as 2 minutes, and the 50 seconds further
  // down as 1.
  EXPECT_EQ(said[2][0].message,
            "The single sign-on of Korvane network c7d3a1f0e8b24a61 (home-lab) expires in 2 minutes. Select 'Open "
            "SSO Login URL...' to sign in again.");
  // Signed in again: the new sign-on gets its own warning when it nears its end.
  const int64_t renewed = expiry + 60 * kMinute;
  // The old end is 10 seconds away, but the renewed one is an hour later, so nothing is due yet.
  EXPECT_TRUE(watch.update(online({net("OK", renewed)}, expiry - 10'000)).empty());
  const auto later = watch.update(online({net("OK", renewed)}, renewed - 50'000));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0].message.find("expires in 1 minute."), std::string::npos) << later[0].message;
  // Expired, or a network that is not working, is not "about to expire".
  ChangeWatch other({});
  // This reading only sets the starting point. Without it the first reading in the loop would be
  // silent simply for being the first.
  other.update(online({net("OK", kNow + 60 * kMinute, "3f5a9c2e71d04b68", "")}));
  // The first reading has a minute left but waits for sign-in; the second works but ended a
  // millisecond ago. Other kinds of notice may appear, so only the kind is checked.
  for (const auto& reading : {online({net("AUTHENTICATION_REQUIRED", kNow + kMinute, "3f5a9c2e71d04b68", "")}),
                              online({net("OK", kNow - 1, "3f5a9c2e71d04b68", "")})}) {
    for (const auto& n : other.update(reading)) EXPECT_NE(n.kind, Kind::sso_expiry) << n.message;
  }
}

TEST(ChangeNotices, EachKindCanBeTurnedOffAlone) {
  const auto kinds = [](NoticeSettings settings) {
    ChangeWatch watch(settings);
    const int64_t expiry = kNow + 60 * kMinute;
    // Traced with everything on: going offline and coming back give a service notice each,
    // NOT_FOUND gives a status notice, and the last reading gives two, the network working again
    // and its sign-on ending in a minute.
    std::vector<ServiceReading> readings = {online({net("OK", expiry)}), offline(), online({net("OK", expiry)}),
                                            online({net("NOT_FOUND", expiry)}),
                                            online({net("OK", expiry)}, expiry - kMinute)};
    std::vector<Kind> out;
    for (const auto& r : readings) {
      for (const auto& n : watch.update(r)) out.push_back(n.kind);
    }
    return out;
  };
  using K = std::vector<Kind>;
  // In the last reading the status notice comes before the expiry warning, and this comparison
  // fixes that order.
  EXPECT_EQ(kinds({}), (K{Kind::service, Kind::service, Kind::network_status, Kind::network_status, Kind::sso_expiry}));
  // Turning one kind off removes its own notices and leaves the others in number and order.
  EXPECT_EQ(kinds({.service = false}), (K{Kind::network_status, Kind::network_status, Kind::sso_expiry}));
  EXPECT_EQ(kinds({.network_status = false}), (K{Kind::service, Kind::service, Kind::sso_expiry}));
  EXPECT_EQ(kinds({.sso_expiry = false}),
            (K{Kind::service, Kind::service, Kind::network_status, Kind::network_status}));
}

TEST(ChangeNotices, NamesStayOnOneLine) {
  ChangeWatch watch({});
  // The name holds a line break and a text that reads like a notice of the service. Shown as it
  // is, it would look like a second message.
  watch.update(online({net("OK", 0, "c7d3a1f0e8b24a61", "lab\nThe Korvane service is answering again.")}));
  const auto said = watch.update(
      online({net("NOT_FOUND", 0, "c7d3a1f0e8b24a61", "lab\nThe Korvane service is answering again.")}));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].message.find('\n'), std::string::npos) << said[0].message;
  // The line break is replaced by U+FFFD, the bytes EF BF BD, rather than dropped, so the two
  // parts of the name stay apart.
  EXPECT_NE(said[0].message.find("lab\xEF\xBF\xBDThe"), std::string::npos) << said[0].message;
}

// The reader reads again only what the client says changed, and what the
// watch makes of its readings is what it makes of whole ones.
TEST(NoticeReader, ReadsWhatChangedAndTellsItAsAWholeReadingWould) {
  TrayHarness h;
  Json status = fixture_json("status.json");
  Json list = fixture_json("network.json");
  h.online_polled(status, list);
  NoticeReader reader;
  ChangeWatch watch{NoticeSettings{}};
  // Reduces a reading to "id status" lines, so that two readings can be compared as a whole and in
  // order.
  const auto ids = [](const ServiceReading& r) {
    std::vector<std::string> out;
    for (const NetworkReading& n : r.networks) out.push_back(n.id + " " + n.status);
    return out;
  };
  // One step as a program would take it: read, then pass the reading to the watch. Reader and
  // watch both keep state between calls.
  const auto told = [&] {
    std::vector<std::string> out;
    for (const ChangeNotice& n : watch.update(reader.read(*h.shared, kNow))) out.push_back(n.message);
    return out;
  };
  EXPECT_TRUE(told().empty());
  // Nothing has changed since the last read, yet the reading must still list every network. It
  // goes past the watch, which therefore does not move on.
  const std::vector<std::string> first = ids(reader.read(*h.shared, kNow));
  ASSERT_EQ(first.size(), list.size());

  // Points into list, so it may be used only as long as no element is added to or removed from it.
  Json* lab = nullptr;
  for (Json& n : list) {
    if (n["id"] == "8056c2e21c1d3f2a") lab = &n;
  }
  ASSERT_NE(lab, nullptr);
  (*lab)["status"] = "PORT_ERROR";
  h.poll(status, list);
  EXPECT_EQ(told(), std::vector<std::string>{
                        "Korvane network 8056c2e21c1d3f2a (home-lab) stopped working: its status is PORT_ERROR."});
  // Only the line of the changed network may differ. The others must come out of the reader's
  // earlier reading unchanged and in the same place.
  std::vector<std::string> expected = first;
  for (std::string& line : expected) {
    if (line.starts_with("8056c2e21c1d3f2a ")) line = "8056c2e21c1d3f2a PORT_ERROR";
  }
  EXPECT_EQ(ids(reader.read(*h.shared, kNow)), expected);

  // A cache without element hashes is read whole.
  h.state().array_element_hashes.erase("network");
  // The cache is edited directly and not through poll(), so nothing but the missing hashes can
  // lead the reader to the new status.
  for (Json& n : h.state().cache["network"]) {
    if (n["id"] == "8056c2e21c1d3f2a") n["status"] = "OK";
  }
  EXPECT_EQ(told(), std::vector<std::string>{"Korvane network 8056c2e21c1d3f2a (home-lab) is working now."});

  // A network left: the reading follows the list.
  list.erase(0);
  h.poll(status, list);
  // The network removed must also vanish from what the reader kept, or the reading would be one
  // longer than the list.
  EXPECT_EQ(reader.read(*h.shared, kNow).networks.size(), list.size());
}

TEST(NoticeSettingsFile, BadContentGivesTheDefaults) {
  struct Case {
    const char* text;
    NoticeSettings settings;
  };
  // Keys are judged one by one: a value that is not a boolean, a missing key or one in other
  // capitals leaves the default. Text that is not complete JSON gives all defaults, even if a
  // valid setting stood before the cut.
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[false]", {}},
      {"{\"service\": false}", {.service = false}},
      {"{\"networkStatus\": false, \"ssoExpiry\": false, \"service\": true}",
       {.network_status = false, .sso_expiry = false}},
      {"{\"service\": \"no\", \"ssoExpiry\": 0, \"networkStatus\": null}", {}},
      {"{\"service\": false", {}},
      {"{\"Service\": false, \"extra\": {\"deep\": [1, 2]}}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_notice_settings(c.text), c.settings) << c.text;

  // The process id in the name keeps test runs at the same time from sharing the directory.
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-notices-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(read_notice_settings((dir / "missing.json").string()), NoticeSettings{});
  EXPECT_EQ(read_notice_settings(dir.string()), NoticeSettings{});  // a folder where the file should be
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the next line reads it.
  std::ofstream(dir / "notices.json") << "{\"ssoExpiry\": false}";
  EXPECT_EQ(read_notice_settings((dir / "notices.json").string()), NoticeSettings{.sso_expiry = false});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::test
