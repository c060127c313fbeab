/*
 * Pins down how a ServiceClient reads its cache, with no service running: each case puts a
 * ready-made JSON object straight into the client's state and then asks through the public
 * methods. Key-path reads (get, with, get_str) walk that object. The view methods (networks,
 * sso_auth_needed_networks, self_address) filter and reshape it. Malformed or missing cache
 * content has to come out as null, an empty string or an empty list. A last case compares the
 * millisecond clock with the system clock.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"

namespace korvane {
namespace {

using test::service_fixture_json;

// Replaces the whole cache object, so a name left out of `cache` is absent from the root, not
// null. The two names given to the constructor do not limit what a test may store: the key-path
// test also reads "peer".
ServiceClient client_with_cache(Json cache) {
  ServiceClient client({"status", "network"});
  detail::state_of(client).cache = std::move(cache);
  return client;
}

struct KeyPathCase {
  std::vector<std::string> keys;
  Json expected;
};

TEST(KeyPathReads, WalkFollowsObjectsAndStopsAtTheFirstValue) {
  const ServiceClient client = client_with_cache({{"status", service_fixture_json("status.json")},
                                                  {"network", service_fixture_json("network.json")},
                                                  {"peer", Json::array({1, 2})}});
  // An object at the end of the walk yields null, while an array counts as a value. In {"absent",
  // "address"} the first key is missing, so "address" is looked up in the root, is not there
  // either, and the walk ends on the root object: null.
  const std::vector<KeyPathCase> cases = {
      {{"status", "address"}, "A1B2C3D4E5"},
      {{"status", "version"}, "1.14.2"},
      {{"status", "config", "settings", "primaryPort"}, 9993},
      {{"peer"}, Json::array({1, 2})},
      {{"status"}, nullptr},  // ends on an object
      {{"status", "missing"}, nullptr},
      {{"absent", "address"}, nullptr},
      {{"status", "version", "more"}, nullptr},  // nothing to look into after a value
      // A missing key leaves the walk where it was, so the next key is looked up beside it.
      {{"status", "absent", "address"}, "A1B2C3D4E5"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    const Json got = client.get(c.keys);
    EXPECT_EQ(got, c.expected) << Json(c.keys).dump();
    // `with` must call back exactly once, also for paths that find nothing; the callback then
    // receives the same null that `get` returns.
    int calls = 0;
    client.with(c.keys, [&](const Json& value) {
      ++calls;
      EXPECT_EQ(value, got);
    });
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(client.get({"network"}).size(), 3u);
}

TEST(KeyPathReads, GetStrGivesTextOnlyForStrings) {
  // Numbers and arrays are not turned into text, and an empty string stands for both a wrong type
  // and a missing path, so callers cannot tell the two apart.
  const ServiceClient client = client_with_cache({{"status", {{"address", "ab"}, {"port", 5}, {"list", {"x"}}}}});
  EXPECT_EQ(client.get_str({"status", "address"}), "ab");
  EXPECT_EQ(client.get_str({"status", "port"}), "");
  EXPECT_EQ(client.get_str({"status", "list"}), "");
  EXPECT_EQ(client.get_str({"status"}), "");
  EXPECT_EQ(client_with_cache(Json::object()).get_str({"status", "address"}), "");
}

TEST(Views, NetworksKeepsObjectsWithStringIdsSortedById) {
  // Adds three entries the view must drop (numeric id, no id, not an object) and one valid entry
  // at the end whose id sorts before the fixture's three.
  Json list = service_fixture_json("network.json");
  list.push_back({{"id", 42}, {"name", "numeric id"}});
  list.push_back({{"name", "no id"}});
  list.push_back("not an object");
  list.push_back({{"id", "0000000000000001"}, {"name", "first"}});
  const ServiceClient client = client_with_cache({{"network", list}});

  const auto networks = client.networks();
  std::vector<std::string> ids;
  for (const auto& [id, object] : networks) {
    ids.push_back(id);
    EXPECT_EQ(object.at("id"), id);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"0000000000000001", "3f5a9c2e71d04b68", "8056c2e21c1d3f2a", "c7e15f0a9b2d4e61"}));
  EXPECT_EQ(networks[2].second.at("name"), "home-lab");
}

TEST(Views, NetworksOfAnythingButAnArrayIsEmpty) {
  // Json("[]") is a string that merely looks like an array; it must not be parsed.
  for (const Json& value : {Json(nullptr), Json::object({{"id", "x"}}), Json("[]")}) {
    EXPECT_TRUE(client_with_cache({{"network", value}}).networks().empty()) << value.dump();
  }
  EXPECT_TRUE(client_with_cache(Json::object()).networks().empty());
}

TEST(Views, SsoNeedsEnabledFlagUrlAndExactStatus) {
  Json list = service_fixture_json("network.json");
  // A null `sso` leaves the "ssoEnabled" member out altogether, which differs from storing null or
  // false in it.
  const auto variant = [](const char* id, const Json& sso, const char* url, const char* status) {
    Json n = {{"id", id}, {"authenticationURL", url}, {"status", status}};
    if (!sso.is_null()) n["ssoEnabled"] = sso;
    return n;
  };
  list.push_back(variant("0000000000000009", true, "https://sso/9", "AUTHENTICATION_REQUIRED"));
  list.push_back(variant("000000000000000a", nullptr, "https://sso/a", "AUTHENTICATION_REQUIRED"));
  list.push_back(variant("000000000000000b", "true", "https://sso/b", "AUTHENTICATION_REQUIRED"));
  list.push_back(variant("000000000000000c", true, "", "AUTHENTICATION_REQUIRED"));
  list.push_back(variant("000000000000000d", true, "https://sso/d", "authentication_required"));
  const ServiceClient client = client_with_cache({{"network", list}});

  // Of the five variants just one passes: the others lack the flag, hold it as the string "true",
  // have an empty URL, or spell the status in lower case. It was appended last yet comes first,
  // because results are ordered by id.
  const std::vector<SsoNetwork> expected = {
      {"0000000000000009", "https://sso/9", "AUTHENTICATION_REQUIRED"},
      {"3f5a9c2e71d04b68", "https://login.example.com/sso?nwid=3f5a9c2e71d04b68", "AUTHENTICATION_REQUIRED"},
  };
  EXPECT_EQ(client.sso_auth_needed_networks(), expected);
}

TEST(Views, SelfAddressIsLowerCasedOrEmpty) {
  EXPECT_EQ(client_with_cache({{"status", service_fixture_json("status.json")}}).self_address(), "a1b2c3d4e5");
  EXPECT_EQ(client_with_cache({{"status", {{"address", 17}}}}).self_address(), "");
  EXPECT_EQ(client_with_cache(Json::object()).self_address(), "");
}

TEST(Clock, MillisecondsSinceEpochTracksTheSystemClock) {
  // The first reading is taken before the call, so it is a lower bound; the upper bound leaves
  // 60000 ms, one minute, for a slow machine.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const unsigned __int128 now = ms_since_epoch();
  EXPECT_GE(now, static_cast<unsigned __int128>(before));
  EXPECT_LT(now, static_cast<unsigned __int128>(before) + 60000);
}

}  // namespace
}  // namespace korvane
