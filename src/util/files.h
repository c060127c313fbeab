#pragma once
// File access as values: a read that fails yields nothing, a write reports false.
#include <optional>
#include <string>
#include <sys/types.h>

namespace korvane {

// Whole file as bytes, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// Whole file when it is readable and valid UTF-8 ("valid text"), else nothing.
std::optional<std::string> read_text_file(const std::string& path);

// Writes the content to a fresh temporary file in the same directory, syncs it,
// and renames it over `path`. A crash leaves either the old or the new file, never
// a truncated one, and a symbolic link planted at `path` is replaced, not followed.
// The file is created with `mode` (before the umask is applied by nothing: the mode
// is set explicitly with fchmod).
bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode = 0644);

// Value of an environment variable when set and valid text.
std::optional<std::string> env_text(const char* name);

bool is_regular_file(const std::string& path);

}  // namespace korvane
