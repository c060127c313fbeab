#pragma once
// Whole-file reads and writes for setting up and checking test files, and the
// checked-in fixtures under tests/fixtures.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace korvane::test {

// Creates missing parent directories.
inline void write_text(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef KORVANE_FIXTURES_DIR
// tests/fixtures/<relative>.
inline std::string fixture_path(const std::string& relative) {
  return std::string(KORVANE_FIXTURES_DIR) + "/" + relative;
}
inline std::string read_fixture(const std::string& relative) { return read_text(fixture_path(relative)).value(); }
#endif

}  // namespace korvane::test
