// The incoming poll and the relay: against loopback servers giving odd
// answers, and against the stand-in's own relay queue.
#include <gtest/gtest.h>

#include "serviceclient/internal.h"
#include "delivery_support.hpp"
#include "discovery_support.h"
#include "secure_chat/relay/relay.h"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/incoming_poll.h"
#include "standin_process.hpp"
#include "support/loopback_service.h"
#include "support/sockets.h"

namespace korvane::secure_chat {
namespace {

using relay::post_relay_url;
using relay::relay_chat_to_peer_paths;
using test::LoopbackService;
using test::PeerService;
using test::PostLog;
using webhub::ChatIncoming;
using webhub::poll_incoming_chat;

constexpr const char* kNet = "c7d3a1f0e8b24a61";
constexpr const char* kPollPath = "/controller/comms/chat/incoming";

// A loopback service with scripted answers and a client aimed at it with the token "tok", so both
// the request and the reading of the reply can be checked.
class Poll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.running());
    test::aim_client(client, service.port(), "tok");
  }
  LoopbackService service;
  ServiceClient client{{"status", "network", "peer"}};
};

TEST_F(Poll, ReadsEveryElementInOrderWithTolerantDefaults) {
  // The four elements are a complete message, one without name and time, one that is not an
  // object, and one whose fields have the wrong types.
  service.on_json(kPollPath, R"({"messages":[
    {"networkId":"C7D3","senderId":"E60C4A7D21","senderName":"Echo","body":"one","at":5},
    {"networkId":"c7d3","senderId":"e60c4a7d21","body":"two"},
    "not an object",
    {"senderId":7,"body":null,"at":1.5}]})");
  // A message without a usable time gets the current one. Taking the clock before and after the
  // poll gives the range in which that time must lie.
  const int64_t before = webhub::now_ms();
  const auto got = poll_incoming_chat(client, "8F3E2A91C4");
  const int64_t after = webhub::now_ms();
  ASSERT_EQ(got.size(), 4u);
  // The sender id is lower-cased, while the network id keeps the case it was sent in.
  EXPECT_EQ(got[0], (ChatIncoming{"C7D3", "e60c4a7d21", "Echo", "one", 5}));
  EXPECT_EQ(got[1].body, "two");
  // Element 0 brings its own time, 5. The others have none or, in the last one, 1.5, which is not
  // an integer and is replaced as well.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(got[i].at, before);
    EXPECT_LE(got[i].at, after);
  }
  // The exact time cannot be known in advance, so the value received is put into the expected
  // message. Its range was checked above.
  EXPECT_EQ(got[2], (ChatIncoming{"", "", "", "", got[2].at}));
  EXPECT_EQ(got[3], (ChatIncoming{"", "", "", "", got[3].at}));
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_EQ(service.seen()[0].target, "/controller/comms/chat/incoming?peerId=8f3e2a91c4");
  EXPECT_EQ(service.seen()[0].auth, "tok");
}

TEST_F(Poll, OddAnswersGiveNothing) {
  // "messages" has to be an array: the object in the first case holds something that looks like a
  // message and still gives nothing. The last case has a well-formed list, but its status 500
  // rules it out.
  const std::pair<int, const char*> answers[] = {
      {200, R"({"messages":{"0":{"body":"x"}}})"},
      {200, R"({"messages":null})"},
      {200, R"([])"},
      {200, "not json"},
      {204, ""},
      {500, R"({"messages":[{"body":"x"}]})"},
  };
  for (const auto& [status, body] : answers) {
    service.on_json(kPollPath, body, status);
    EXPECT_TRUE(poll_incoming_chat(client, "8f3e2a91c4").empty()) << status << " " << body;
  }
  // A valid empty list gives the same result as the failures above, so a caller cannot tell "no
  // messages" from "no usable answer".
  service.on_json(kPollPath, R"({"messages":[]})");
  EXPECT_TRUE(poll_incoming_chat(client, "8f3e2a91c4").empty());
}

TEST_F(Poll, NoRequestWithoutASelfIdAndTheIdIsEncoded) {
  EXPECT_TRUE(poll_incoming_chat(client, "").empty());
  // An empty id must return before anything is sent, not just produce an empty result.
  EXPECT_TRUE(service.seen().empty());
  poll_incoming_chat(client, "A b&c=d");
  ASSERT_EQ(service.seen().size(), 1u);
  // The id is lower-cased and then percent-encoded. Left as it is, "&c=d" would become a second
  // query parameter and the poll would ask for the wrong id.
  EXPECT_EQ(service.seen()[0].target, "/controller/comms/chat/incoming?peerId=a%20b%26c%3Dd");
}

TEST(RelayPost, StatusAndSubstringRules) {
  PostLog log;
  PeerService peer(log, "127.0.0.1");
  ASSERT_TRUE(peer.running());
  struct Case {
    int status;
    std::string body;
    bool delivered;
  };
  // Delivery needs status 200 and the exact text "queued":true somewhere in the body. The body is
  // not parsed as JSON, so surrounding text does no harm, but a single space after the colon makes
  // it a failure.
  const Case cases[] = {
      {200, R"({"queued":true})", true},
      {200, R"({"ok":1,"queued":true,"id":"x"})", true},
      {200, R"(text around "queued":true and more)", true},
      {200, R"({"queued": true})", false},
      {200, R"({"queued":false})", false},
      {200, R"({"Queued":true})", false},
      {200, R"({"queued":"true"})", false},
      {202, R"({"queued":true})", false},
      {500, R"({"queued":true})", false},
  };
  for (const auto& c : cases) {
    peer.answer(c.status, c.body);
    const RequestResult answer = post_relay_url("127.0.0.1", peer.port(), std::nullopt, "{}");
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body) << "the body of any status is given back";
    EXPECT_EQ(relay::relay_delivered(answer), c.delivered) << c.status << " " << c.body;
  }
  // A body that is not text keeps its status.
  peer.answer(200, "\xff\xfe\"queued\":true");
  // These bytes are not valid UTF-8, so the body comes back empty although it contains
  // "queued":true. The answer then cannot count as delivered, while its status is still reported.
  EXPECT_EQ(post_relay_url("127.0.0.1", peer.port(), std::nullopt, "{}").status, 200);
  EXPECT_EQ(post_relay_url("127.0.0.1", peer.port(), std::nullopt, "{}").body, "");

  // The request: the path, the body as given, the header only with a token.
  const size_t before = log.posts().size();
  post_relay_url("127.0.0.1", peer.port(), std::string("tok"), "raw body");
  // An empty token is treated like no token: the header is left out instead of being sent without
  // a value.
  post_relay_url("127.0.0.1", peer.port(), std::string(""), "x");
  post_relay_url("127.0.0.1", peer.port(), std::nullopt, "y");
  const auto posts = log.posts();
  ASSERT_EQ(posts.size(), before + 3);
  EXPECT_EQ(posts[before].target, "/controller/comms/chat/relay");
  EXPECT_EQ(posts[before].body, "raw body");
  EXPECT_EQ(posts[before].auth, "tok");
  EXPECT_FALSE(posts[before].has_content_type);
  EXPECT_FALSE(posts[before + 1].has_auth);
  EXPECT_FALSE(posts[before + 2].has_auth);
}

TEST(RelayPost, NoAnswerOrAnUnusableHostGivesZero) {
  PostLog log;
  PeerService peer(log, "127.0.0.1");
  EXPECT_EQ(post_relay_url("127.0.0.1", test::closed_port(), std::string("tok"), "{}").status, 0);
  for (const char* host : {"", "127.0.0.1/x", "evil@127.0.0.1", "127.0.0.1?x", "127.0.0.1#x", "a b"}) {
    const RequestResult r = post_relay_url(host, peer.port(), std::string("tok"), "{}");
    EXPECT_EQ(r.status, 0) << host;
    EXPECT_EQ(r.body, "") << host;
  }
  EXPECT_TRUE(log.posts().empty());
}

TEST(RelayHosts, CandidateList) {
  using relay::relay_candidate_hosts;
  using V = std::vector<std::string>;
  EXPECT_EQ(relay_candidate_hosts("10.0.0.5", "10.0.0.5/24", {"10.0.0.5", "192.0.2.10"}),
            (V{"10.0.0.5", "192.0.2.10"}));
  EXPECT_EQ(relay_candidate_hosts(" \t ", "10.0.0.7", {}), (V{"10.0.0.7"}));
  EXPECT_EQ(relay_candidate_hosts(" 10.0.0.5 /x", std::nullopt, {"/9993", "10.0.0.6"}), (V{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(relay_candidate_hosts("", std::nullopt, {}), V{});
  V hosts;
  // The cut is made at the slash and not at a colon, which is why the IPv6 address stays whole.
  // The third entry repeats the first once its space is trimmed, and the empty ones add nothing.
  for (const char* text : {"10.0.0.5/9993", "192.0.2.10/40000", " 10.0.0.5", "", "/", "fe80::1/9993"}) {
    relay::push_unique_host(hosts, text);
  }
  EXPECT_EQ(hosts, (V{"10.0.0.5", "192.0.2.10", "fe80::1"}));
}

TEST(RelayHosts, BodyIsCompactSortedAndLowerCasesTheIds) {
  // Only the three ids are lower-cased. The sender's name and the text are passed on as written,
  // with quotes escaped by the JSON writer.
  EXPECT_EQ(relay::relay_body(42, "C7D3A1F0E8B24A61", "8F3E2A91C4", "Ann", "E60C4A7D21", "Hi \"x\""),
            R"({"at":42,"body":"Hi \"x\"","networkId":"c7d3a1f0e8b24a61","senderId":"8f3e2a91c4",)"
            R"("senderName":"Ann","targetId":"e60c4a7d21"})");
}

// The local service (127.0.0.1) and two peer addresses, all on one port number.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local.running());
    test::aim_client(client, local.port(), "tok");
    // Records posts to the local service in the same log as those to the peers, so a test can
    // check the order across all addresses.
    local.on("POST", "/controller/comms/chat/relay", [this](const httplib::Request& req, httplib::Response& res) {
      log.add({"127.0.0.1", req.target, req.body, req.has_header("X-OD7-Auth"), req.get_header_value("X-OD7-Auth"),
               req.has_header("Content-Type")});
      res.status = 200;
      // The answer depends on whether the token was sent, which lets a test decide which of the
      // two loopback posts succeeds.
      res.set_content(req.has_header("X-OD7-Auth") ? local_with_token : local_without_token, "application/json");
    });
    // An empty peer list by default, so the preferred host is the only candidate unless a test
    // supplies more.
    local.on_json("/peer", "[]");
  }
  // Relays with fixed upper-case ids, so tests can see where they are lower-cased and where they
  // are used as given.
  bool relay_to(const std::string& preferred, const std::string& body = "hi") {
    return relay_chat_to_peer_paths(client, kNet, "8F3E2A91C4", "Me", "E60C4A7D21", preferred, body);
  }

  PostLog log;
  LoopbackService local;
  ServiceClient client{{"status", "network", "peer"}};
  // By default the post with the token is not queued and the one without it is, so a loopback
  // relay has to make both. The strings are read at each request, so a test can change them
  // between relays.
  std::string local_with_token = R"({"queued":false})";
  std::string local_without_token = R"({"queued":true})";
};

TEST_F(Relay, LoopbackPostsWithTheTokenFirstThenWithout) {
  EXPECT_TRUE(relay_to("127.0.0.1", "hello"));
  const auto posts = log.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].auth, "tok");
  EXPECT_FALSE(posts[1].has_auth);
  // Both posts carry identical bytes, including the "at" time, so the body is not built anew for
  // the second attempt.
  EXPECT_EQ(posts[0].body, posts[1].body);
  const auto body = Json::parse(posts[0].body);
  EXPECT_EQ(body["targetId"], "e60c4a7d21");
  EXPECT_EQ(body["senderId"], "8f3e2a91c4");
  EXPECT_EQ(body["body"], "hello");
  EXPECT_TRUE(body["at"].is_number_integer());

  // Delivered with the token: one post only.
  local_with_token = R"({"queued":true})";
  EXPECT_TRUE(relay_to("localhost"));
  // Two posts from the first relay and one from this one. The token post succeeded, so the second
  // was not needed.
  EXPECT_EQ(log.posts().size(), 3u);
}

TEST_F(Relay, OtherHostsGetOnePostWithoutTheTokenInCandidateOrder) {
  // The three peers listen on the local service's own port number, because the relay posts to that
  // port on every candidate.
  PeerService preferred(log, "127.0.0.2", local.port());
  PeerService member(log, "127.0.0.3", local.port());
  PeerService path(log, "127.0.0.4", local.port());
  ASSERT_TRUE(preferred.running() && member.running() && path.running());
  // Each refusal has a different reason: 202 fails despite its "queued":true, and the member's 500
  // fails by status. The path peer keeps its default answer, 200 with "queued":true, and ends the
  // search.
  preferred.answer(202, R"({"queued":true})");
  member.answer(500, "");
  local.on_json("/controller/network/c7d3a1f0e8b24a61/member/E60C4A7D21", R"({"ipAssignments":["127.0.0.3/8"]})");
  local.on_json("/peer", R"([
    {"address":"5d1b9e0f37","paths":[{"address":"127.0.0.9/9993"}]},
    {"address":"E60C4A7D21","paths":[{"address":"127.0.0.2/9993"},{"address":7},{"address":"127.0.0.4/41000"}]},
    {"address":"e60c4a7d21","paths":[{"address":"127.0.0.5/9993"}]}])");
  EXPECT_TRUE(relay_to("127.0.0.2"));
  // hosts() adds " auth" to a post that carried the token, so these plain addresses also show that
  // none did.
  EXPECT_EQ(log.hosts(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));

  // Nobody delivers; the second "/peer" entry of the target is never used.
  path.answer(200, R"({"queued":false})");
  EXPECT_FALSE(relay_to("127.0.0.2"));
  // Three posts from the first relay and three from this one, as again each candidate is asked
  // once.
  EXPECT_EQ(log.posts().size(), 6u);
}

// Only "queued":true matters in a relay's answer: a longer one, or one that
// never ends, is a failed relay and is not kept.
TEST(RelayAnswers, LongOrEndlessAnswersAreFailedRelays) {
  const std::string queued = R"({"queued":true})";
  // Fills the accepted answer with spaces to an exact size. The size must be at least that of the
  // answer itself, or the unsigned subtraction would wrap around.
  const auto padded = [&](size_t size) { return queued + std::string(size - queued.size(), ' '); };
  struct Case {
    const char* name;
    std::string body;
    bool trickle;
    uint16_t status;
  };
  // The server sends 200 in each case, so a status of 0 means the client gave up on the answer.
  // The limit is inclusive: a body of exactly kRelayAnswerLimit bytes is accepted and one more
  // byte is not. The endless case starts with a valid "queued":true, which must not be enough.
  const Case cases[] = {
      {"exactly the cap", padded(relay::kRelayAnswerLimit), false, 200},
      {"one byte over", padded(relay::kRelayAnswerLimit + 1), false, 0},
      {"eight megabytes", padded(size_t{8} << 20), false, 0},
      {"endless", queued, true, 0},
  };
  PostLog log;
  PeerService peer(log, "127.0.0.2");
  ASSERT_TRUE(peer.running());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.trickle ? peer.trickle(200, c.body) : peer.answer(200, c.body);
    const auto got = post_relay_url("127.0.0.2", peer.port(), std::nullopt, "{}");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(relay::relay_delivered(got), c.status == 200);
    // An answer over the limit must not come back in part or in full, whatever its status.
    EXPECT_LE(got.body.size(), relay::kRelayAnswerLimit);
  }
}

// The token's post goes to the address the service was found at, whichever
// spelling of loopback a contact gives: a listener on [::1] at the service's
// port, where the service itself does not listen, gets no token.
TEST_F(Relay, LoopbackByAnyNameSendsTheTokenOnlyToTheServiceItself) {
  PeerService v6(log, "::1", local.port());
  if (!v6.running()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.answer(200, R"({"queued":true})");
  EXPECT_TRUE(relay_to("::1"));
  EXPECT_EQ(log.hosts(), (std::vector<std::string>{"127.0.0.1 auth", "::1"}));
}

TEST_F(Relay, NoLocalPortMeansNoRequestAtAll) {
  // Sets the client's port to 0 directly, as if no service had been found. Even the "/peer" lookup
  // must not be made then, which the empty list of requests seen by the local service shows.
  detail::state_of(client).port = 0;
  EXPECT_FALSE(relay_to("127.0.0.1"));
  EXPECT_TRUE(log.posts().empty());
  EXPECT_TRUE(local.seen().empty());
}

TEST(DeliveryStandin, ARelayedMessageIsPolledOnce) {
  test::StandinProcess standin;
  ServiceClient client{{"status", "network", "peer"}};
  test::aim_client(client, standin.port(), standin.token());
  // As the echo peer would relay to this node.
  const std::string body = relay::relay_body(1234, kNet, "E60C4A7D21", "Echo", "8f3e2a91c4", "by relay");
  EXPECT_TRUE(relay::relay_delivered(post_relay_url("127.0.0.1", standin.port(), std::nullopt, body)));
  // The message was addressed to the lower-case id and is fetched with the upper-case one, so case
  // must not decide whether it is found.
  const auto got = poll_incoming_chat(client, "8F3E2A91C4");
  ASSERT_EQ(got.size(), 1u);
  // The time 1234 is the sender's and survives the queue. It is not replaced by the time of the
  // poll.
  EXPECT_EQ(got[0], (ChatIncoming{kNet, "e60c4a7d21", "Echo", "by relay", 1234}));
  // Polling takes messages out of the queue, so a second poll finds nothing. A caller that drops
  // the first result cannot ask for it again.
  EXPECT_TRUE(poll_incoming_chat(client, "8f3e2a91c4").empty());

  // The echo peer's service takes a relay addressed to it on its own address.
  EXPECT_TRUE(relay_chat_to_peer_paths(client, kNet, "8f3e2a91c4", "Me", "e60c4a7d21", "127.0.0.2", "hello"));
}

}  // namespace
}  // namespace korvane::secure_chat
