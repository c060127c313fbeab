// Peer and member lookups against a loopback server giving odd answers: the
// order of the endpoints asked, what ends a fallback, and what is ignored.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include "serviceclient/internal.h"
#include "discovery_support.h"
#include "secure_chat/state/discovery.h"
#include "support/loopback_service.h"

namespace korvane::secure_chat::state {
namespace {

using test::LoopbackService;

// Drives the discovery lookups through a real client against a scripted loopback server. A test
// registers replies per path, calls a lookup, and checks the value returned and often the request
// lines the server recorded. A reply stays registered until the same path is set again, so later
// steps in a test build on earlier ones. The client's caches, written through detail::state_of,
// are the second input: they supply the own address and the last known peer list. The request log
// grows over a whole test, so exact comparisons with it are made before further calls add lines.
constexpr const char* kNet = "c7d3a1f0e8b24a61";

class Lookups : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no lookup runs against a dead server.
  void SetUp() override {
    ASSERT_TRUE(service.running());
    test::aim_client(client, service.port(), "tok");
  }
  std::vector<std::string> asked() const { return service.seen_lines(); }
  // Puts kNet in place of the first "{}". The pattern must contain one: without it find returns
  // npos and replace throws std::out_of_range.
  static std::string net_path(const char* pattern) {
    std::string p = pattern;
    p.replace(p.find("{}"), 2, kNet);
    return p;
  }

  // Declared before the client, so it is destroyed after it and the server outlives its user.
  LoopbackService service;
  ServiceClient client{{"status", "network", "peer"}};
};

TEST_F(Lookups, PeerListFallsBackInOrderThenToTheCache) {
  // Three kinds of answer in turn: valid JSON that is no list, a success status without a body,
  // and finally a list. Only the last ends the search.
  service.on_json("/peer", R"({"not":"a list"})");
  service.on("GET", "/app/api/peers", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  service.on_json("/api/korvane/peers", "[{\"address\":\"e60c4a7d21\"}]");
  const auto peers = fetch_korvane_peers(client);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["address"], "e60c4a7d21");
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET /peer", "GET /app/api/peers", "GET /api/korvane/peers"}));
  for (const auto& r : service.seen()) EXPECT_EQ(r.auth, "tok");

  // Now none of the three endpoints yields a list, so the two cached peers are returned.
  service.on_json("/api/korvane/peers", "not json");
  detail::state_of(client).cache["peer"] = Json::parse(R"([{"address":"5d1b9e0f37"},{"address":"e60c4a7d21"}])");
  EXPECT_EQ(fetch_korvane_peers(client).size(), 2u);
  // A cached value that is not a list counts as no peers, and the leaf count and picker built on
  // the peer list come out empty too.
  detail::state_of(client).cache["peer"] = Json::object();
  EXPECT_TRUE(fetch_korvane_peers(client).empty());
  EXPECT_EQ(count_vl1_leaf_peers(client), 0u);
  EXPECT_TRUE(load_peers_for_picker(client, kNet).empty());
}

TEST_F(Lookups, LeafCountSkipsSelfOddLengthsAndOtherRoles) {
  // The own address is cached in upper case while the peer list has it in lower case, so the self
  // check has to ignore case.
  detail::state_of(client).cache["status"] = Json{{"address", "8F3E2A91C4"}};
  service.on_json("/peer", R"([
    {"address":"8f3e2a91c4","role":"LEAF"},
    {"address":"E60C4A7D21","role":"leaf"},
    {"address":"5d1b9e0f37"},
    {"address":"1111111111","role":"PLANET"},
    {"address":"123456789","role":"LEAF"},
    {"address":"12345678901","role":"LEAF"},
    {"address":5},
    "junk"
  ])");
  // The two counted are E60C4A7D21, whose role is in lower case, and 5d1b9e0f37, which has no role
  // and passes as a leaf. The others drop out as self, as a planet, for having 9 or 11 characters
  // instead of 10, or for not being an object with a string address.
  EXPECT_EQ(count_vl1_leaf_peers(client), 2u);
}

TEST_F(Lookups, MemberCountOrderAndRules) {
  // With no endpoint answering, the count is 0 and the log shows the full order, stable controller
  // path before the unstable one.
  EXPECT_EQ(count_network_members(client, kNet), 0u);
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET " + net_path("/app/api/network/{}/members"),
                                               "GET " + net_path("/api/korvane/network/{}/members"),
                                               "GET " + net_path("/controller/network/{}/member"),
                                               "GET " + net_path("/unstable/controller/network/{}/member")}));
  // Inside a "data" wrapper only an explicit "authorized": false excludes a member: a is dropped,
  // b and c count, which gives 2.
  const std::string three = R"([{"id":"a","authorized":false},{"id":"b","authorized":true},{"id":"c"}])";
  service.on_json(net_path("/api/korvane/network/{}/members"), R"({"data":)" + three + "}");
  EXPECT_EQ(count_network_members(client, kNet), 2u);
  service.on_json(net_path("/app/api/network/{}/members"), three);  // bare array: all count
  EXPECT_EQ(count_network_members(client, kNet), 3u);
  // The wrapped list registered above for the second endpoint is still in place, so the count
  // returns to 2.
  service.on_json(net_path("/app/api/network/{}/members"), R"({"data":{}})");  // undecided: next one
  EXPECT_EQ(count_network_members(client, kNet), 2u);
}

TEST_F(Lookups, MemberMapOrderAndFirstNonEmptyAnswer) {
  // Unlike the member count, this lookup asks the unstable controller path before the stable one.
  EXPECT_TRUE(load_member_ip_map(client, kNet).empty());
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET " + net_path("/app/api/network/{}/members"),
                                               "GET " + net_path("/api/korvane/network/{}/members"),
                                               "GET " + net_path("/unstable/controller/network/{}/member"),
                                               "GET " + net_path("/controller/network/{}/member")}));
  // An answer without usable members moves on, like a failed one.
  service.on_json(net_path("/app/api/network/{}/members"), R"({"data":[{"id":"a","ipAssignments":[]}]})");
  service.on_json(
      net_path("/unstable/controller/network/{}/member"),
      R"([{"id":"E60C4A7D21","ipAssignments":["10.20.30.5/24"]},{"id":"e60c4a7d21","ipAssignments":["10.20.30.6"]},)"
      R"({"id":7,"ipAssignments":["10.0.0.1"]},{"id":"x","ipAssignments":[]}])");
  // The last endpoint has a usable member too, but its absence from the result shows that answers
  // are not merged once one has given an address.
  service.on_json(net_path("/controller/network/{}/member"), R"([{"id":"zzzzzzzzzz","ipAssignments":["10.9.9.9"]}])");
  EXPECT_EQ(load_member_ip_map(client, kNet), (std::map<std::string, std::string>{{"e60c4a7d21", "10.20.30.6"}}));
}

TEST_F(Lookups, PickerFillsAddressesFromMapThenPerMemberEndpoint) {
  detail::state_of(client).cache["status"] = Json{{"address", "8f3e2a91c4"}};
  // Three peers survive: the own address, the planet and the nine-character address are left out.
  // The survivors arrive in descending order and in mixed case, so the expected list also proves
  // the sorting and lower-casing.
  service.on_json("/peer", R"([
    {"address":"FFFFFFFFF1","role":"LEAF"},
    {"address":"e60c4a7d21"},
    {"address":"5d1b9e0f37","role":"LEAF"},
    {"address":"8f3e2a91c4"},
    {"address":"1111111111","role":"PLANET"},
    {"address":"aaaaaaaaa"}
  ])");
  // Covers only e60c4a7d21, which leaves the other two peers to the per-member lookup.
  service.on_json(net_path("/app/api/network/{}/members"),
                  R"({"data":[{"id":"e60c4a7d21","ipAssignments":["10.20.30.5/24"]}]})");
  service.on_json("/unstable/controller/network/" + std::string(kNet) + "/member/5d1b9e0f37",
                  R"({"ipAssignments":["10.20.30.7/24"]})");
  const auto entries = load_peers_for_picker(client, kNet);
  // The prefix length is cut from both addresses, and a peer with no address anywhere stays in the
  // list with a dash in its place.
  EXPECT_EQ(entries, (std::vector<PeerEntry>{
                         {"5d1b9e0f37", "10.20.30.7"}, {"e60c4a7d21", "10.20.30.5"}, {"fffffffff1", "\u2014"}}));
  const auto lines = asked();
  // Searched for rather than compared as a whole list, since the picker makes many other requests.
  // It shows that the stable path was asked for this peer although the unstable one held the
  // answer.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "GET /controller/network/" + std::string(kNet) + "/member/5d1b9e0f37"),
            lines.end());
}

TEST_F(Lookups, IdsInPathsArePercentEncoded) {
  // An unescaped slash would split the id into more path segments and a question mark would start
  // a query. Dots need no escaping and stay as they are.
  load_member_ip_for_peer(client, "3f5a/../x", "a b?c");
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET /controller/network/3f5a%2F..%2Fx/member/a%20b%3Fc",
                                               "GET /unstable/controller/network/3f5a%2F..%2Fx/member/a%20b%3Fc"}));
}

TEST_F(Lookups, ServicePing) {
  // Captured by reference, so changing it later switches the reply of the handler already
  // registered.
  bool reachable_value_is_bool = true;
  service.on("GET", "/controller/comms/ping", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(reachable_value_is_bool ? R"({"reachable":true})" : R"({"reachable":"yes"})", "application/json");
    EXPECT_EQ(req.get_param_value("host"), "10.0.0.5");
  });
  EXPECT_TRUE(ping_reachable_via_api(client, " 10.0.0.5/24 "));
  reachable_value_is_bool = false;
  // The string "yes" is not accepted as true; only a JSON boolean is.
  EXPECT_FALSE(ping_reachable_via_api(client, "10.0.0.5"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"GET /controller/comms/ping?host=10.0.0.5",
                                               "GET /controller/comms/ping?host=10.0.0.5"}));
  // The picker's dash and a text with nothing before the slash are turned down before any request,
  // so the log stays at two lines.
  EXPECT_FALSE(ping_reachable_via_api(client, "\u2014"));
  EXPECT_FALSE(ping_reachable_via_api(client, " /24"));
  EXPECT_EQ(asked().size(), 2u);
}

// A listener on 9993 of a loopback address of its own, or nothing when taken.
struct Listener9993 {
  explicit Listener9993(const char* ip) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9993);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    // The && chain stops at the first failure, so bind never gets an invalid descriptor and listen
    // runs only on a bound socket.
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  }
  ~Listener9993() {
    // Depends on fd, not ok, so a socket whose bind failed is closed as well.
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool ok = false;
};

TEST_F(Lookups, ChatHostChoice) {
  // Nothing listens on 127.77.0.10:9993, so the paths decide.
  struct Case {
    const char* paths;
    const char* host;
  };
  // A path is usable only with a non-empty host and port 9993. In the first row the preferred path
  // has port 41000 and loses to the plain one; in the second both fit and the preferred one wins.
  // Spaces around the host and text after a second slash are tolerated, but a space before the
  // port is not. With no usable path the caller's own host comes back, without its prefix length.
  const Case cases[] = {
      {R"([{"address":"203.0.113.7/41000","preferred":true},{"address":"198.51.100.2/9993","preferred":false}])",
       "198.51.100.2"},
      {R"([{"address":"198.51.100.2/9993"},{"address":"203.0.113.9/9993","preferred":true}])", "203.0.113.9"},
      {R"([{"address":" 198.51.100.3 /9993/x","preferred":"yes"}])", "198.51.100.3"},
      {R"([{"address":"/9993","preferred":true},{"address":"198.51.100.4/ 9993"}])", "127.77.0.10"},
      {R"([{"address":"198.51.100.5"}])", "127.77.0.10"},
      {R"("none")", "127.77.0.10"},
  };
  for (const auto& c : cases) {
    service.on_json("/peer", R"([{"address":"bbbbbbbbbb","paths":[{"address":"192.0.2.1/9993"}]},)"
                             R"({"address":"E60C4A7D21","paths":)" +
                                 std::string(c.paths) + "}]");
    EXPECT_EQ(preferred_chat_host(client, " E60C4A7D21 ", "127.77.0.10/8"), c.host) << c.paths;
  }
  EXPECT_EQ(preferred_chat_host(client, "cccccccccc", " 127.77.0.10 /8"), "127.77.0.10");  // unknown peer
}

TEST_F(Lookups, ChatHostWithOpenPortNeedsNoLookup) {
  // A blank peer id leaves nothing to look up, so the given host is returned trimmed even without
  // a listener.
  EXPECT_EQ(preferred_chat_host(client, "  ", " 10.20.30.5/24"), "10.20.30.5");
  EXPECT_TRUE(asked().empty());
  // The kernel completes connections into the listen backlog, so the probe succeeds although
  // nothing here calls accept.
  Listener9993 listener("127.77.0.9");
  if (!listener.ok) GTEST_SKIP() << "port 9993 of 127.77.0.9 is taken on this machine";
  EXPECT_EQ(preferred_chat_host(client, "e60c4a7d21", "127.77.0.9/8"), "127.77.0.9");
  EXPECT_TRUE(asked().empty());
}

}  // namespace
}  // namespace korvane::secure_chat::state
