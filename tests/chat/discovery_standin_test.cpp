// Discovery against the stand-in's demo world, and the system ping.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "serviceclient/internal.h"
#include "discovery_support.h"
#include "secure_chat/state/discovery.h"
#include "standin_process.hpp"

namespace korvane::secure_chat::state {
namespace {

constexpr const char* kHomeLab = "c7d3a1f0e8b24a61";

class DemoWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    test::aim_client(client, standin.port(), standin.token());
    detail::state_of(client).cache["status"] = Json{{"address", "8f3e2a91c4"}};
  }
  test::StandinProcess standin;
  ServiceClient client{{"status", "network", "peer"}};
};

TEST_F(DemoWorld, PeersMembersAndPicker) {
  EXPECT_EQ(fetch_korvane_peers(client).size(), 2u);
  EXPECT_EQ(count_vl1_leaf_peers(client), 2u);
  EXPECT_EQ(count_network_members(client, kHomeLab), 3u);
  // An unknown network counts as zero members instead of raising an error.
  EXPECT_EQ(count_network_members(client, "0000000000000000"), 0u);
  EXPECT_EQ(load_member_ip_map(client, kHomeLab).at("e60c4a7d21"), "127.0.0.2");
  // The id is given in upper case and still finds the member.
  EXPECT_EQ(load_member_ip_for_peer(client, kHomeLab, "5D1B9E0F37"), "127.0.0.3");
  // A missing address is nullopt here; the dash is used only in the picker's list.
  EXPECT_EQ(load_member_ip_for_peer(client, kHomeLab, "ffffffffff"), std::nullopt);
  EXPECT_EQ(load_peers_for_picker(client, kHomeLab),
            (std::vector<PeerEntry>{{"5d1b9e0f37", "127.0.0.3"}, {"e60c4a7d21", "127.0.0.2"}}));
}

TEST_F(DemoWorld, ServicePingOfTheWorld) {
  EXPECT_TRUE(ping_reachable_via_api(client, "127.0.0.2"));
  EXPECT_FALSE(ping_reachable_via_api(client, "192.0.2.1"));  // outside the world: answered without traffic
}

TEST(SystemPing, OnlyIpv4LiteralsAreEverPinged) {
  EXPECT_TRUE(ping_reachable("127.0.0.1")) << "is iputils-ping installed (scripts/install-deps.sh)?";
  EXPECT_TRUE(ping_reachable(" 127.0.0.1/8 "));
  // None of these may start the program: an option, a name, the placeholder.
  for (const char* host : {"", "\u2014", "-f", "-c9 127.0.0.1", "localhost", "127.1", "::1"}) {
    // A ping that ran and failed would return false as well, so the time limit is what tells an
    // early refusal from a started program.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping_reachable(host)) << host;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << host;
  }
}

// The program needs its own privilege for ICMP; the chat runs as a plain user.
TEST(SystemPing, AnsweredForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the user nobody";
  // Dropping privileges cannot be undone, so it happens in a child and the test process stays
  // root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first and the user id last, because changing groups needs the privilege that
    // setresuid gives up. The child ends with _exit, so it never returns into the test runner.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                         ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(!dropped ? 2 : ping_reachable("127.0.0.1") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the ping failed as nobody; 2: could not switch user";
}

TEST(SystemPing, HostThatNeverAnswers) {
  test::DroppingSubnet subnet;
  KORVANE_NEED_DROPPING_SUBNET(subnet);
  EXPECT_FALSE(ping_reachable(subnet.host(7)));
  // No refusal comes back from such a host, so the probe has to end by its own time limit.
  EXPECT_FALSE(tcp_port_open(subnet.host(7), 9993));
}

TEST(TcpProbe, NumericIpv4Only) {
  // An empty host, a name and an IPv6 literal are all reported as closed.
  EXPECT_FALSE(tcp_port_open("", 80));
  EXPECT_FALSE(tcp_port_open("localhost", 80));
  EXPECT_FALSE(tcp_port_open("::1", 80));
}

}  // namespace
}  // namespace korvane::secure_chat::state
