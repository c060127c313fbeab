// The service API as the app reads it: auth, answer shapes, joining, settings,
// leaving, single sign-on, peers and members, and the ping probe.
#include <regex>

#include "standin_fixture.hpp"

namespace korvane::test {
namespace {

using nlohmann::json;

// Matches the whole string against lower-case digits only, so n = 10 builds [0-9a-f]{10} and an
// upper-case or 11-digit ID fails. The type test comes first because get<std::string>() throws on
// a value that isn't a string.
bool is_hex(const json& v, std::size_t n) {
  return v.is_string() && std::regex_match(v.get<std::string>(), std::regex("[0-9a-f]{" + std::to_string(n) + "}"));
}

TEST_F(StandinTest, EveryApiPathNeedsTheExactToken) {
  const std::string t = standin().token();
  // No token, an empty one, one character short, one character too long, and the right length with
  // other contents. Together they catch a comparison that looks only at a prefix or at the length.
  const std::optional<std::string> wrong_tokens[] = {std::nullopt, "", t.substr(0, t.size() - 1), t + "x",
                                                     std::string(t.size(), 'a')};
  // The unknown path is listed on purpose next to real ones: it must answer 401, not 404, which
  // shows that the token is checked before the path is looked up. With five tokens and nine paths
  // the loops send 45 requests.
  const std::pair<const char*, const char*> paths[] = {{"GET", "/status"},
                                                       {"GET", "/network"},
                                                       {"POST", "/network/1234567890abcdef"},
                                                       {"DELETE", "/network/c7d3a1f0e8b24a61"},
                                                       {"GET", "/peer"},
                                                       {"GET", "/app/api/webrtc-config"},
                                                       {"GET", "/controller/comms/ping?host=127.0.0.1"},
                                                       {"GET", "/controller/comms/chat/incoming?peerId=8f3e2a91c4"},
                                                       {"GET", "/no/such/path"}};
  for (const auto& [method, path] : paths) {
    for (const auto& token : wrong_tokens) {
      auto r = http_request("127.0.0.1", standin().port(), method, path, token, "{}");
      EXPECT_EQ(r.status, 401) << method << " " << path << " token " << token.value_or("(none)");
    }
  }
  // Nothing was changed by the rejected requests.
  EXPECT_EQ(get("/network").json().size(), 2u);
  // The right token must still work after the long run of rejected ones.
  EXPECT_EQ(get("/status").status, 200);
}

TEST_F(StandinTest, StatusCarriesAddressVersionSettingsAndAMovingClock) {
  auto a = get("/status").json();
  auto b = get("/status").json();
  EXPECT_EQ(a["address"], kSelf);
  EXPECT_TRUE(is_hex(a["address"], 10));
  EXPECT_TRUE(a["version"].is_string());
  EXPECT_EQ(a["online"], true);
  EXPECT_TRUE(a["clock"].is_number_integer());
  // Strictly greater, so two reads in direct succession must not return the same clock value.
  EXPECT_GT(b["clock"].get<std::int64_t>(), a["clock"].get<std::int64_t>());
  const auto& settings = a["config"]["settings"];
  EXPECT_EQ(settings["primaryPort"], standin().port());
  ASSERT_TRUE(settings["listeningOn"].is_array());
  // The slash separates address and port here; it isn't a prefix length as in assignedAddresses.
  EXPECT_EQ(settings["listeningOn"][0], "127.0.0.1/" + std::to_string(standin().port()));
  // The key has to be missing altogether; a null or empty value would fail.
  EXPECT_FALSE(settings.contains("webhubBind"));
}

TEST_F(StandinTest, NetworkListHasEveryFieldTheMenuReads) {
  auto list = get("/network").json();
  // Fatal on a wrong count, because the loop below would pass without checking a thing on an empty
  // list.
  ASSERT_EQ(list.size(), 2u);
  for (const auto& n : list) {
    EXPECT_TRUE(is_hex(n["id"], 16)) << n;
    for (const char* key : {"name", "status", "mac", "portDeviceName", "type", "authenticationURL"}) {
      EXPECT_TRUE(n[key].is_string()) << key;
    }
    for (const char* key : {"allowManaged", "allowGlobal", "allowDefault", "allowDNS", "ssoEnabled"}) {
      EXPECT_TRUE(n[key].is_boolean()) << key;
    }
    EXPECT_TRUE(n["dns"]["domain"].is_string());
    EXPECT_TRUE(n["assignedAddresses"].is_array());
    EXPECT_TRUE(n["routes"].is_array());
    // The expiry time must be an integer even for the network that doesn't use single sign-on.
    EXPECT_TRUE(n["authenticationExpiryTime"].is_number_integer());
    EXPECT_TRUE(n["netconfRevision"].is_number_integer());
  }
  auto plain = network(kPlainNet);
  EXPECT_EQ(plain["status"], "OK");
  EXPECT_EQ(plain["name"], "home-lab");
  EXPECT_EQ(plain["dns"]["domain"], "home.lab");
  EXPECT_EQ(plain["assignedAddresses"], json::array({"127.0.0.1/8"}));
  ASSERT_EQ(plain["routes"].size(), 1u);
  EXPECT_EQ(plain["routes"][0]["target"], "127.0.0.0/8");
  // A route with no gateway reads as null. On a non-const json object, operator[] also yields null
  // for a key that is missing.
  EXPECT_TRUE(plain["routes"][0]["via"].is_null());
  EXPECT_EQ(plain["ssoEnabled"], false);

  auto sso = network(kSsoNet);
  EXPECT_EQ(sso["status"], "AUTHENTICATION_REQUIRED");
  EXPECT_EQ(sso["ssoEnabled"], true);
  // rfind with position 0 can match only at index 0, so this is a starts-with test. The comparison
  // stops at the question mark because the query holds a nonce that the test can't predict.
  EXPECT_EQ(sso["authenticationURL"].get<std::string>().rfind(standin().base_url() + "/sso/" + kSsoNet + "?", 0), 0u);
}

TEST_F(StandinTest, JoiningAnUnknownNetworkReachesOkWithAGeneratedNetwork) {
  const std::string id = "0123456789abcdef";
  auto joined = post("/network/" + id, "{}");
  ASSERT_EQ(joined.status, 200);
  EXPECT_EQ(joined.json()["status"], "REQUESTING_CONFIGURATION");
  // Joining is asynchronous: the POST answers while configuration is still being requested, and OK
  // follows later. The network has to be listed from the start, since network() gives null for an
  // unlisted ID and value() throws on null.
  ASSERT_TRUE(wait_until([&] { return network(id).value("status", "") == "OK"; }));
  auto n = network(id);
  EXPECT_FALSE(n["name"].get<std::string>().empty());
  EXPECT_FALSE(n["assignedAddresses"].empty());
  // The join body was empty, so these are the defaults: managed addresses on, DNS off.
  EXPECT_EQ(n["allowManaged"], true);
  EXPECT_EQ(n["allowDNS"], false);
  // Upper-case IDs name the same network.
  EXPECT_EQ(post("/network/0123456789ABCDEF", "{}").status, 200);
  // Two networks from the start plus the new one. A fourth entry would mean that the upper-case ID
  // was stored as a separate network.
  EXPECT_EQ(get("/network").json().size(), 3u);
}

TEST_F(StandinTest, JoiningAScenarioNetworkTakesItsNameAddressesRoutesAndBodySettings) {
  standin_.reset();
  start(with_scenario(R"({"networks":[{"id":"aaaabbbbccccdddd","name":"lab",
      "assignedAddresses":["127.0.0.1/8","fd00::1/88"],
      "routes":[{"target":"10.9.0.0/16","via":"10.9.0.1"},{"target":"127.0.0.0/8"}]}]})"));
  // The scenario entry has no "joined" flag, so the network is known but stays out of the list
  // until it is joined.
  EXPECT_TRUE(get("/network").json().empty());
  ASSERT_EQ(post("/network/aaaabbbbccccdddd", R"({"allowDNS":true,"allowGlobal":true})").status, 200);
  ASSERT_TRUE(wait_until([&] { return network("aaaabbbbccccdddd").value("status", "") == "OK"; }));
  auto n = network("aaaabbbbccccdddd");
  EXPECT_EQ(n["name"], "lab");
  EXPECT_EQ(n["assignedAddresses"], json::array({"127.0.0.1/8", "fd00::1/88"}));
  EXPECT_EQ(n["routes"][0]["via"], "10.9.0.1");
  EXPECT_TRUE(n["routes"][1]["via"].is_null());
  EXPECT_EQ(n["allowDNS"], true);
  EXPECT_EQ(n["allowGlobal"], true);
  // The body named only allowDNS and allowGlobal; the two settings it left out keep their
  // defaults, true here and false for allowDefault.
  EXPECT_EQ(n["allowManaged"], true);
  EXPECT_EQ(n["allowDefault"], false);
}

TEST_F(StandinTest, SettingBodiesChangeOnlyTheirOwnBoolean) {
  // The exact body the menu sends, spaces included.
  ASSERT_EQ(post(std::string("/network/") + kPlainNet, "{ \"allowDNS\": true }").status, 200);
  auto n = network(kPlainNet);
  EXPECT_EQ(n["allowDNS"], true);
  EXPECT_EQ(n["allowManaged"], true);
  EXPECT_EQ(n["allowGlobal"], false);
  // This second body leaves out allowDNS. The value set by the first one must survive, which fails
  // if a post resets unnamed settings to their defaults.
  ASSERT_EQ(post(std::string("/network/") + kPlainNet, "{ \"allowManaged\": false }").status, 200);
  n = network(kPlainNet);
  EXPECT_EQ(n["allowManaged"], false);
  EXPECT_EQ(n["allowDNS"], true);
  EXPECT_EQ(n["status"], "OK");  // a settings change is not a rejoin
}

TEST_F(StandinTest, LeaveThenReconnectWithTheSavedObjectRestoresItsSettings) {
  const std::string path = std::string("/network/") + kPlainNet;
  ASSERT_EQ(post(path, R"({"allowDefault":true})").status, 200);
  // The whole object is saved, with status, routes and other fields that aren't settings, so the
  // join below must accept a body with such extra keys.
  const std::string saved = network(kPlainNet).dump();  // what Disconnect saves
  ASSERT_EQ(del(path).status, 200);
  EXPECT_TRUE(network(kPlainNet).is_null());
  // Leaving twice isn't silently accepted: a well-formed ID that is no longer joined gives 404.
  EXPECT_EQ(del(path).status, 404);
  ASSERT_EQ(post(path, saved).status, 200);
  ASSERT_TRUE(wait_until([&] { return network(kPlainNet).value("status", "") == "OK"; }));
  // allowDefault is false by default, so true can only come from the saved body.
  EXPECT_EQ(network(kPlainNet)["allowDefault"], true);
  // A saved entry without settings rejoins with an empty body.
  ASSERT_EQ(del(path).status, 200);
  // An empty body counts as no settings and is accepted, unlike text that fails to parse as JSON,
  // which gets 400.
  EXPECT_EQ(post(path, "").status, 200);
  EXPECT_FALSE(network(kPlainNet).is_null());
}

TEST_F(StandinTest, MalformedNetworkIdsAndBodiesAreRejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"/network/123", "{}"},
      {"/network/zzzzzzzzzzzzzzzz", "{}"},
      {"/network/0123456789abcdef0", "{}"},
      {"/network/0123456789abcdef", "not json"},
      {"/network/0123456789abcdef", "[1,2]"},
      {"/network/0123456789abcdef", "\"text\""},
      {"/network/0123456789abcdef", R"({"allowDNS":"yes"})"},
      {"/network/0123456789abcdef", R"({"allowManaged":1})"},
      {"/network/0123456789abcdef", "{\"allowDNS\": true"},
  };
  // The first three cases break the ID: 3 digits, 16 characters that aren't hex, and 17 digits.
  // The others use a valid ID with a body that doesn't parse, isn't an object, or gives a setting
  // as something other than a boolean; 1 isn't taken for true.
  for (const auto& [path, body] : cases) EXPECT_EQ(post(path, body).status, 400) << path << " " << body;
  // A malformed ID is 400, whereas a valid one that isn't joined is 404.
  EXPECT_EQ(del("/network/xyz").status, 400);
  EXPECT_EQ(get("/network").json().size(), 2u);  // nothing joined by a bad request
}

TEST_F(StandinTest, OpeningTheSignOnUrlCompletesSingleSignOnOnce) {
  const std::string url = network(kSsoNet)["authenticationURL"];
  // Cutting off the base URL leaves the path with its query, which is the form http_request takes.
  const std::string path = url.substr(standin().base_url().size());
  // A browser has no token; a wrong nonce changes nothing.
  auto bad = http_request("127.0.0.1", standin().port(), "GET", "/sso/" + std::string(kSsoNet) + "?nonce=00");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(network(kSsoNet)["status"], "AUTHENTICATION_REQUIRED");

  auto page = http_request("127.0.0.1", standin().port(), "GET", path);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);
  // No waiting here: the status has to be OK as soon as the page has been answered.
  auto n = network(kSsoNet);
  EXPECT_EQ(n["status"], "OK");
  EXPECT_GT(n["authenticationExpiryTime"].get<std::int64_t>(), get("/status").json()["clock"].get<std::int64_t>());
  EXPECT_EQ(http_request("127.0.0.1", standin().port(), "GET", path).status, 404);  // used up
}

TEST_F(StandinTest, AnExpiredSignOnAsksAgainWithAFreshUrl) {
  standin_.reset();
  // The network starts out joined, so no POST is needed, and a sign-on lasts just two seconds.
  start(with_scenario(R"({"configDelayMs":0,
      "networks":[{"id":"1111222233334444","joined":true,"sso":true,"ssoExpirySeconds":2}]})"));
  const std::string first = network("1111222233334444")["authenticationURL"];
  ASSERT_EQ(http_request("127.0.0.1", standin().port(), "GET", first.substr(standin().base_url().size())).status, 200);
  // This read has to happen within the two seconds that the sign-on lasts.
  EXPECT_EQ(network("1111222233334444")["status"], "OK");
  // The limit of 15 seconds is far above the two-second expiry, which leaves room for a slow
  // machine.
  ASSERT_TRUE(wait_until([&] { return network("1111222233334444")["status"] == "AUTHENTICATION_REQUIRED"; },
                         std::chrono::seconds(15)));
  // The first URL was used up by the sign-on above, so repeating it would leave the user with a
  // link that answers 404.
  EXPECT_NE(network("1111222233334444")["authenticationURL"], first);
}

TEST_F(StandinTest, PeerListAndItsFallbacksAnswerTheSameArray) {
  auto peers = get("/peer").json();
  ASSERT_TRUE(peers.is_array());
  ASSERT_EQ(peers.size(), 2u);
  // Whole arrays are compared, so the order and each field must agree across separate requests.
  EXPECT_EQ(get("/app/api/peers").json(), peers);
  EXPECT_EQ(get("/api/korvane/peers").json(), peers);
  EXPECT_EQ(peers[0]["address"], kEcho);
  EXPECT_EQ(peers[0]["role"], "LEAF");
  EXPECT_EQ(peers[0]["paths"][0]["address"], "127.0.0.2/" + std::to_string(standin().port()));
  EXPECT_EQ(peers[0]["paths"][0]["preferred"], true);
  EXPECT_EQ(peers[1]["address"], kSilent);
  EXPECT_TRUE(peers[1]["paths"].empty());
}

TEST_F(StandinTest, MemberEndpointsListTheNodeAndItsPeersWithOverlayAddresses) {
  const std::string id = kPlainNet;
  // The flag tells how the answer is packed: true means the array sits under "data", false means
  // the answer is the array itself.
  const std::pair<std::string, bool> lists[] = {{"/app/api/network/" + id + "/members", true},
                                                {"/api/korvane/network/" + id + "/members", true},
                                                {"/controller/network/" + id + "/member", false},
                                                {"/unstable/controller/network/" + id + "/member", false}};
  for (const auto& [path, wrapped] : lists) {
    auto answer = get(path).json();
    const json members = wrapped ? answer["data"] : answer;
    ASSERT_TRUE(members.is_array()) << path;
    // The node itself plus its two peers.
    ASSERT_EQ(members.size(), 3u) << path;
    std::map<std::string, std::string> ips;
    for (const auto& m : members) {
      EXPECT_EQ(m["authorized"], true);
      // Keyed by ID, so the order of the list doesn't matter. A member that is missing reads back
      // below as an empty string and fails its comparison.
      ips[m["id"]] = m["ipAssignments"][0];
    }
    EXPECT_EQ(ips[kSelf], "127.0.0.1");
    EXPECT_EQ(ips[kEcho], "127.0.0.2");
    EXPECT_EQ(ips[kSilent], "127.0.0.3");
  }
  for (const char* prefix : {"/controller/network/", "/unstable/controller/network/"}) {
    auto one = get(prefix + id + "/member/" + kEcho);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.json()["ipAssignments"][0], "127.0.0.2");
    // Member IDs are also found when written in upper case.
    EXPECT_EQ(get(prefix + id + "/member/E60C4A7D21").status, 200);
    EXPECT_EQ(get(prefix + id + "/member/0000000000").status, 404);
  }
  EXPECT_EQ(get("/controller/network/0123456789abcdef/member").status, 404);  // not joined
  // One fewer than on the other network, so the list follows each network's own members, not the
  // full set of peers.
  EXPECT_EQ(get(std::string("/controller/network/") + kSsoNet + "/member").json().size(), 2u);
}

TEST_F(StandinTest, DisabledPathsAnswerNotFoundSoFallbacksCanBeExercised) {
  standin_.reset();
  // The {} in a disabled path stands for the network ID, so this pattern blocks
  // /app/api/network/1111222233334444/members but not the same list under /api/korvane.
  start(with_scenario(R"({"disabledPaths":["/peer","/app/api/network/{}/members"],
      "peers":[{"address":"0000000001","ip":"127.0.0.9","behavior":"silent"}],
      "networks":[{"id":"1111222233334444","joined":true,"members":["0000000001"]}]})"));
  EXPECT_EQ(get("/peer").status, 404);
  EXPECT_EQ(get("/app/api/peers").json().size(), 1u);
  EXPECT_EQ(get("/app/api/network/1111222233334444/members").status, 404);
  // Two entries: the node and the one member that the scenario names.
  EXPECT_EQ(get("/api/korvane/network/1111222233334444/members").json()["data"].size(), 2u);
}

TEST_F(StandinTest, WebrtcConfigNamesTheHubPort) {
  EXPECT_EQ(get("/app/api/webrtc-config").json()["webhubPort"], standin().webhub_port());
}

TEST_F(StandinTest, PingProbesOnlyLoopbackAndWorldAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    // the node itself
      {"127.0.0.2", true},    // the echo peer listens
      {"127.0.0.3", false},   // the silent member listens nowhere
      {"127.0.0.77", false},  // loopback, nobody there
      {"192.0.2.1", false},   // outside the world: answered without a probe
      {"localhost", false},   // names are not resolved
      {"127.0.0.1%2F8", false}, {"", false},
  };
  for (const auto& [host, reachable] : cases) {
    auto r = get(std::string("/controller/comms/ping?host=") + host);
    ASSERT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.json()["reachable"], reachable) << host;
  }
  // Leaving out the host parameter is a client error, while an empty one above merely counts as
  // unreachable.
  EXPECT_EQ(get("/controller/comms/ping").status, 400);
}

TEST_F(StandinTest, UnknownPathsAndWrongMethodsAreClientErrors) {
  EXPECT_EQ(get("/nothing").status, 404);
  // With the trailing slash this is neither the list nor a network with a malformed ID, so it
  // gives 404 and not 400.
  EXPECT_EQ(get("/network/").status, 404);
  // A known path with the wrong method gives 405; 404 is kept for paths that don't exist.
  EXPECT_EQ(call("PUT", "/status", "{}").status, 405);
  EXPECT_EQ(post("/status", "{}").status, 405);
  EXPECT_EQ(get("/controller/comms/chat/relay").status, 405);
}

}  // namespace
}  // namespace korvane::test
