#pragma once
// Shared pieces of the chat core tests: a client aimed at a loopback server,
// an application directory of the test's own, and hosts that never answer.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/temp_env.h"
#include "util/app_paths.h"

namespace korvane::test {

inline void aim_client(ServiceClient& client, uint16_t port, const std::string& token) {
  detail::state_of(client).auth_token_field = token;
  detail::state_of(client).port = port;
  detail::state_of(client).base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  detail::state_of(client).online = true;
}

// APPLICATION_HOME in a fresh directory for the test's lifetime.
class ChatHome {
 public:
  ChatHome() : saved_(APPLICATION_HOME) { APPLICATION_HOME = dir_ / "Library/Application Support/Korvane"; }
  ~ChatHome() { APPLICATION_HOME = saved_; }
  ChatHome(const ChatHome&) = delete;
  ChatHome& operator=(const ChatHome&) = delete;
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string saved_;
};

// A /24 on a veth pair whose far end sits, without an address, in a network
// namespace of this test: every other address of it never answers, and the
// traffic never leaves the machine. Needs root; ok() is false otherwise.
class DroppingSubnet {
 public:
  DroppingSubnet() {
    const int id = static_cast<int>(::getpid() % 200);
    ns_ = "kvchat" + std::to_string(::getpid());
    near_ = "kvc" + std::to_string(::getpid()) + "a";
    prefix_ = "10.213." + std::to_string(id) + ".";
    const std::string far = "kvc" + std::to_string(::getpid()) + "b";
    ok_ = run("ip netns add " + ns_) && run("ip link add " + near_ + " type veth peer name " + far) &&
          run("ip link set " + far + " netns " + ns_) && run("ip addr add " + prefix_ + "1/24 dev " + near_) &&
          run("ip link set " + near_ + " up") && run("ip netns exec " + ns_ + " ip link set " + far + " up");
  }
  ~DroppingSubnet() {
    run("ip link del " + near_);
    run("ip netns del " + ns_);
  }
  DroppingSubnet(const DroppingSubnet&) = delete;
  DroppingSubnet& operator=(const DroppingSubnet&) = delete;

  bool ok() const { return ok_; }
  // An address that never answers (n from 2 to 254).
  std::string host(int n) const { return prefix_ + std::to_string(n); }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string ns_, near_, prefix_;
  bool ok_ = false;
};

#define KORVANE_NEED_DROPPING_SUBNET(subnet)                                                              \
  if (!(subnet).ok()) {                                                                                   \
    GTEST_SKIP() << "cannot create a network namespace with a veth pair here (needs root and iproute2); " \
                    "hosts that never answer are unavailable";                                            \
  }

}  // namespace korvane::test
