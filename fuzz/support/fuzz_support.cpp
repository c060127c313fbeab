/*
 * Gives the harnesses a private directory tree, file writing and input splitting. The first
 * scratch_dir call creates the tree and points HOME, the XDG variables and the service home into
 * it, so it must come before code that reads them. Later calls return the same path, and the tree
 * is removed at normal exit.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace korvane::fuzz {

namespace fs = std::filesystem;

const std::string& scratch_dir() {
  static const std::string dir = [] {
    // Memory-backed when possible: the readers' saves sync every file they write.
    const bool shm = std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0;
    std::string pattern = ((shm ? fs::path("/dev/shm") : fs::temp_directory_path()) / "korvane-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    for (const char* sub : {"home", "service", "config", "config-dirs", "data", "cache", "runtime"}) {
      fs::create_directories(fs::path(pattern) / sub);
    }
    ::setenv("HOME", (pattern + "/home").c_str(), 1);
    ::setenv("KORVANE_SERVICE_HOME", (pattern + "/service").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (pattern + "/config-dirs").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (pattern + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (pattern + "/runtime").c_str(), 1);
    return pattern;
  }();
  // Registered after dir is built, so at exit the handler runs before dir is destroyed and can
  // still read the path.
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// A failed removal is ignored, but create_directories throws if the directory cannot be made.
void reset_dir(const std::string& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir);
}

void write_bytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  KORVANE_FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  // write may take only part of the bytes, so it resumes at done. Empty input skips the loop and
  // leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    KORVANE_FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Returns at least one part, so parts[0] exists even for empty text. The last part keeps any
// further separators: "a,b,c" cut at ',' with max_parts 2 gives "a" and "b,c". The views point
// into the caller's buffer.
std::vector<std::string_view> split(std::string_view text, char sep, size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace korvane::fuzz
