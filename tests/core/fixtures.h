#pragma once
#include <string>

#include "serviceclient/service_client.h"
#include "support/temp_env.h"

namespace korvane::test {

// tests/fixtures/service/<name>: realistic answers of the service.
inline std::string service_fixture(const std::string& name) { return read_fixture("service/" + name); }

inline Json service_fixture_json(const std::string& name) { return Json::parse(service_fixture(name)); }

}  // namespace korvane::test
