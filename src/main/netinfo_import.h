#pragma once
// One-time import of the older network list "networkinfo.dat" (a keyed-archive
// property list) into "saved_networks.json".
#include <map>
#include <string>

namespace korvane {

// Network ID (16 lower-case hex digits) -> display name.
using NetworkNames = std::map<std::string, std::string>;

// Pairs found in the archive bytes (binary or XML); empty when the bytes are
// not a property list of the expected shape.
NetworkNames parse_network_info(const std::string& bytes);

// Compact JSON object: {"<id>":{"id":"<id>","name":"<name>"},...}.
std::string network_names_json(const NetworkNames& names);

// Reads "{app_home}/networkinfo.dat" and writes `cache_path` whole, even when
// nothing was found or the import failed ("{}"), so later starts skip it. The
// parse runs in a child process with a time bound; failures are silent. Call
// only while the process has a single thread.
void import_network_info(const std::string& app_home, const std::string& cache_path);

}  // namespace korvane
