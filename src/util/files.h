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
// is set explicitly with fchmod). `Sync::skip` leaves out the two syncs, for a
// file whose loss in a power cut costs nothing (a power cut may then leave it
// empty); the rename is still atomic for every reader.
enum class Sync { durable, skip };
bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode = 0644,
                       Sync sync = Sync::durable);

// Value of an environment variable when set and valid text.
std::optional<std::string> env_text(const char* name);

bool is_regular_file(const std::string& path);

// The file's bytes when it is a regular file of at most `max_bytes`; nothing for
// anything else. Never blocks on a FIFO or a device. The _no_follow form also
// refuses a symbolic link at `path` itself.
std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes);
std::optional<std::string> read_small_file_no_follow(const std::string& path, size_t max_bytes);

// read_small_file, saying why nothing was read.
struct SmallFileRead {
  enum class Why { Read, CannotOpen, NotRegular, TooLarge, CannotRead };
  std::optional<std::string> bytes;
  Why why = Why::Read;
  int error = 0;  // errno of CannotOpen and CannotRead
};
SmallFileRead read_small_file_explained(const std::string& path, size_t max_bytes);

// The mode of a new file as open(2) would give it: 0666 less the process's umask.
mode_t file_mode_from_umask();

// Renames an unreadable file to "<path>.broken-YYYYmmddTHHMMSS" (UTC; "-N" is
// added when that name is taken) so a later write cannot destroy it. The new
// name, or nothing when the rename failed.
std::optional<std::string> set_aside_file(const std::string& path);

// Removes the leftovers of a write_file_atomic of `path` that was interrupted
// ("<path>.tmp-XXXXXX" regular files beside it).
void remove_stale_temp_files(const std::string& path);

}  // namespace korvane
