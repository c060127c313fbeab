// Marking contacts online: the probes in their order, the order of the list,
// and the concurrent refresh giving what a sequential pass gives.
#include <gtest/gtest.h>

#include "discovery_support.h"
#include "secure_chat/contacts/contacts.h"
#include "standin_process.hpp"
#include "support/loopback_service.h"

namespace korvane::secure_chat::contacts {
namespace {

// Network and time are fixed because the probes take only an address and a port.
SecureContact contact(std::string peer, std::string name, std::string ip, uint16_t port = 9994) {
  return SecureContact{std::move(peer), std::move(name), std::move(ip), port, "", 1};
}

TEST(ContactProbe, NoAddressMeansNoProbeAtAll) {
  test::LoopbackService service;
  ServiceClient client({});
  // The client points at a live service that logs its requests, so a probe sent by mistake would
  // show up in the log.
  test::aim_client(client, service.port(), "tok");
  // Once the spaces and the prefix length are removed, each of these is empty or just the dash
  // that stands for no address.
  for (const char* ip : {"", "  ", "\u2014", "/24", " \u2014 /8"}) {
    EXPECT_FALSE(verify_contact_reachable(client, ip, 9994)) << ip;
  }
  EXPECT_TRUE(service.seen().empty());
}

TEST(ContactProbe, ServiceSaysReachableForAHostThatDropsEverything) {
  test::DroppingSubnet subnet;
  KORVANE_NEED_DROPPING_SUBNET(subnet);
  test::LoopbackService service;
  // The handler captures this flag by reference, so the test can change the service's answer
  // between two probes without registering it again.
  bool reachable = true;
  service.on("GET", "/controller/comms/ping", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(reachable ? R"({"reachable":true})" : R"({"reachable":false})", "application/json");
  });
  ServiceClient client({});
  test::aim_client(client, service.port(), "tok");
  // A host that drops packets cannot be reached by a direct connection, so the true result must
  // come from the service's answer.
  EXPECT_TRUE(verify_contact_reachable(client, subnet.host(9) + "/24", 9994));
  reachable = false;
  EXPECT_FALSE(verify_contact_reachable(client, subnet.host(9), 9994));
  // Both requests carry the bare host: the "/24" is cut off before the query is built, and the
  // port is not sent.
  EXPECT_EQ(service.seen_lines(), (std::vector<std::string>{"GET /controller/comms/ping?host=" + subnet.host(9),
                                                            "GET /controller/comms/ping?host=" + subnet.host(9)}));
}

TEST(ContactProbe, TcpProbeOnLoopback) {
  test::LoopbackService service;
  EXPECT_TRUE(tcp_port_open(" 127.0.0.1/8", service.port()));
  // The port is read while the service runs, because it is needed again after the stop to show
  // that the same port is now closed.
  const uint16_t port = service.port();
  service.stop();
  EXPECT_FALSE(tcp_port_open("127.0.0.1", port));
  EXPECT_FALSE(tcp_port_open("localhost", port));
}

TEST(ContactProbe, RefreshSortsOnlineFirstAndMatchesSequentialProbes) {
  test::DroppingSubnet subnet;
  KORVANE_NEED_DROPPING_SUBNET(subnet);
  test::StandinProcess standin;
  ServiceClient client({"status", "network", "peer"});
  test::aim_client(client, standin.port(), standin.token());
  // "bob" and "Bob" are equal without regard to case and both end up offline, so they must keep
  // their input order. The mixed capitals would sort differently by plain byte order.
  const std::vector<SecureContact> contacts = {
      contact("aaaaaaaaa1", "zed", subnet.host(11)),
      contact("aaaaaaaaa2", "Echo", "127.0.0.2/8"),
      contact("aaaaaaaaa3", "bob", ""),
      contact("aaaaaaaaa4", "Bob", subnet.host(12)),
      contact("aaaaaaaaa5", "alice", "127.0.0.3"),
      contact("aaaaaaaaa6", "Zoe", "\u2014"),
  };
  const auto views = refresh_contact_status(client, contacts);

  std::vector<ContactView> sequential;
  // Probing one contact at a time gives the reference result, which the concurrent refresh must
  // match whatever order its probes finish in.
  for (const auto& c : contacts) sequential.push_back({c, verify_contact_reachable(client, c.ip, c.port)});
  std::stable_sort(sequential.begin(), sequential.end(), [](const ContactView& a, const ContactView& b) {
    if (a.online != b.online) return a.online;
    const auto lower = [](std::string s) {
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes outside ASCII have where char is signed.
      for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    };
    return lower(a.contact.name) < lower(b.contact.name);
  });
  EXPECT_EQ(views, sequential);

  std::vector<std::string> order;
  for (const auto& v : views) order.push_back(v.contact.name + (v.online ? "+" : "-"));
  // The order is also spelled out, so that a mistake shared by both sorts would not pass. "zed"
  // comes before "Zoe" because e precedes o.
  EXPECT_EQ(order, (std::vector<std::string>{"alice+", "Echo+", "bob-", "Bob-", "zed-", "Zoe-"}));
  EXPECT_TRUE(refresh_contact_status(client, {}).empty());
}

}  // namespace
}  // namespace korvane::secure_chat::contacts
