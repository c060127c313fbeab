// A stand-in per test with shorthand requests against its API.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "clients.hpp"
#include "standin_process.hpp"

namespace korvane::test {

inline constexpr const char* kSelf = "8f3e2a91c4";  // the demo node
inline constexpr const char* kEcho = "e60c4a7d21";
inline constexpr const char* kSilent = "5d1b9e0f37";
inline constexpr const char* kPlainNet = "c7d3a1f0e8b24a61";
inline constexpr const char* kSsoNet = "3f5a9c2e71d04b68";

inline StandinOptions with_scenario(std::string json) {
  StandinOptions o;
  o.scenario_json = std::move(json);
  return o;
}

inline StandinOptions with_home(std::string home) {
  StandinOptions o;
  o.home = std::move(home);
  return o;
}

class StandinTest : public ::testing::Test {
 protected:
  void start(StandinOptions options = {}) { standin_ = std::make_unique<StandinProcess>(std::move(options)); }
  void SetUp() override { start(); }

  StandinProcess& standin() { return *standin_; }
  HttpResult get(const std::string& path) { return call("GET", path); }
  HttpResult post(const std::string& path, const std::string& body) { return call("POST", path, body); }
  HttpResult del(const std::string& path) { return call("DELETE", path); }
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    return http_request("127.0.0.1", standin_->port(), method, path, standin_->token(), body);
  }
  // Fetches the list anew on each call, so it shows the current state. An unknown id gives null
  // JSON rather than a failure.
  nlohmann::json network(const std::string& id) {
    for (const auto& n : get("/network").json()) {
      if (n.value("id", "") == id) return n;
    }
    return nullptr;
  }

  std::unique_ptr<StandinProcess> standin_;
};

}  // namespace korvane::test
