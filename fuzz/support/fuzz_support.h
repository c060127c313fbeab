#pragma once
// Small helpers shared by the harnesses: a private scratch directory with the
// environment pointed at it, input splitting, and a loud stop on a broken
// property.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::fuzz {

// Creates one scratch directory for the whole run and points HOME,
// KORVANE_SERVICE_HOME and the XDG directories into it, so no reader ever
// sees the real home. Returns its path; later calls return the same one.
const std::string& scratch_dir();

// Removes everything inside `dir` (not `dir` itself) and creates it again.
void reset_dir(const std::string& dir);

// Writes `bytes` to `path` whole (no temporary file); aborts when it cannot.
void write_bytes(const std::string& path, std::string_view bytes);

// Splits at every `sep`, giving at least one part and at most `max_parts`
// (the last part keeps the remaining separators).
std::vector<std::string_view> split(std::string_view text, char sep, size_t max_parts);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property every input must keep; a failure is a finding.
#define KORVANE_FUZZ_CHECK(cond)                                                       \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

}  // namespace korvane::fuzz
