// Saves the two contents of save_faults_contents.hpp in turn, for ever, so a
// test can kill it at any moment. Usage: save_loop networks|contacts DIR
// Prints "ready" once the first save is on disk; exits 2 when a save fails.
#include <cstdio>
#include <string>

#include "save_faults_contents.hpp"
#include "serviceclient/service_client.h"
#include "util/app_paths.h"

namespace {

using namespace korvane;
using namespace korvane::test::save_faults;

bool save(ServiceClient& client, bool networks, int which) {
  if (!networks) return secure_chat::contacts::save_contacts(contacts_version(which)).ok();
  const auto v = network_version(which);
  return client.remember_network(kNetworkId, v.name, v.settings);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "networks" && std::string(argv[1]) != "contacts")) {
    std::fprintf(stderr, "usage: save_loop networks|contacts DIR\n");
    return 1;
  }
  const bool networks = std::string(argv[1]) == "networks";
  APPLICATION_HOME = argv[2];
  NETWORK_CACHE_PATH = APPLICATION_HOME + "/saved_networks.json";
  // Loads whatever an earlier, killed run left.
  ServiceClient client({"status", "network", "peer"});
  if (networks) client.remember_network(kKeptId, "kept", "{}");
  for (unsigned long round = 0;; ++round) {
    if (!save(client, networks, static_cast<int>(round % 2))) {
      std::fprintf(stderr, "save %lu failed\n", round);
      return 2;
    }
    if (round == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
