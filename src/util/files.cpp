/*
 * Reads whole files, replaces files atomically and tidies up what interrupted or unreadable ones
 * leave behind. The small-file readers share read_bounded, which opens the path once and checks
 * type and size on the open descriptor before reading. write_file_atomic and
 * remove_stale_temp_files depend on the same temporary name pattern, so a change to one must be
 * carried over to the other.
 */
#include "util/files.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/text.h"
#include "util/unique_fd.h"

namespace korvane {

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal arrived before any data was read; trying again loses nothing.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_text_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

namespace {
bool write_all(int fd, std::string_view data) {
  // One write may take fewer bytes than offered, so the part taken is dropped and the rest offered
  // again. Empty content succeeds without a write.
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}
}  // namespace

bool write_file_atomic(const std::string& path, const std::string& content, mode_t mode, Sync sync) {
  // The temporary file lies beside the target because rename cannot cross file systems.
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The chain stops at the first failure. The sync comes before the rename, so that after a power
  // cut the final name does not refer to content that never reached the disk.
  const bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && (sync == Sync::skip || ::fsync(fd) == 0);
  // close stands first so that it runs even when writing failed; rename is reached only if
  // everything before it succeeded.
  if (::close(fd) != 0 || !ok || ::rename(name.data(), path.c_str()) != 0) {
    ::unlink(name.data());
    return false;
  }
  if (sync == Sync::skip) return true;
  // The rename itself lasts through a power cut only once the folder is synced
  // too. Best effort: the new content is already in place for every reader.
  const auto slash = path.rfind('/');
  // The folder part of the path: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) (void)::fsync(dir_fd.get());
  return true;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_regular_file(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

SmallFileRead read_bounded(const std::string& path, size_t max_bytes, int extra_flags) {
  using W = SmallFileRead::Why;
  // O_NONBLOCK: opening a FIFO with no writer must not wait; fstat then rejects it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
  // errno is copied into the result before the destructor of `fd` runs, which could change it.
  if (fd.get() < 0) return {std::nullopt, W::CannotOpen, errno};
  struct stat st {};
  // Asking the descriptor rather than the path means the file checked is the one read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return {std::nullopt, W::CannotRead, errno};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, W::NotRegular, 0};
  // A size of 0 is no proof of an empty file: files under /proc report it too, so the loop below
  // reads to the end regardless.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return {std::nullopt, W::TooLarge, 0};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, W::CannotRead, errno};
    }
    if (got == 0) return {std::move(out), W::Read, 0};
    out.append(buf, static_cast<size_t>(got));
    // The file may have grown since fstat.
    if (out.size() > max_bytes) return {std::nullopt, W::TooLarge, 0};
  }
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

bool is_temp_name_of(std::string_view name, std::string_view base) {
  constexpr std::string_view kTmp = ".tmp-";
  // The 6 matches the X's in the mkostemp template. For the base "a.conf" a name must have 6 + 5 +
  // 6 = 17 characters, as "a.conf.tmp-Ab12Cd" has. Testing the length first also keeps substr
  // within range.
  return name.size() == base.size() + kTmp.size() + 6 && name.starts_with(base) &&
         name.substr(base.size(), kTmp.size()) == kTmp;
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes) {
  return read_bounded(path, max_bytes, 0).bytes;
}

std::optional<std::string> read_small_file_no_follow(const std::string& path, size_t max_bytes) {
  return read_bounded(path, max_bytes, O_NOFOLLOW).bytes;
}

SmallFileRead read_small_file_explained(const std::string& path, size_t max_bytes) {
  return read_bounded(path, max_bytes, 0);
}

mode_t file_mode_from_umask() {
  // umask() itself would have to change the mask to read it, racing other
  // threads; the kernel reports it here.
  mode_t mask = 022;
  const auto status = read_small_file("/proc/self/status", 64 * 1024);
  const size_t at = status ? status->find("\nUmask:") : std::string::npos;
  // The 7 skips the newline and "Umask:"; strtoul then passes over the blank space and reads the
  // digits as octal. If the line is not found, 022 stays.
  if (at != std::string::npos) mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  // With a mask of 022 this gives 0644, with 077 it gives 0600.
  return 0666 & ~mask & 0777;
}

std::optional<std::string> set_aside_file(const std::string& path) {
  const std::string base = path + ".broken-" + utc_stamp();
  // The first try has no suffix, later ones end in "-1" to "-99"; after that the file stays where
  // it is.
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    struct stat st {};
    // rename would silently replace an existing target, so taken names are passed over. lstat also
    // sees a dangling symbolic link as taken.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

void remove_stale_temp_files(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The deleter closes the folder on every way out.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name = entry->d_name;
    if (!is_temp_name_of(name, base)) continue;
    const std::string full = (dir == "/" ? "/" : dir + "/") + std::string(name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link or folder with a matching name is left
    // alone.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(full.c_str());
  }
}

}  // namespace korvane
