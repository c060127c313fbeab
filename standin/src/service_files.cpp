/*
 * Keeps the service's directory: the token, the port file and the local configuration, plus the
 * random text and the comparison that tokens and nonces rely on. Functions report failure through
 * their return value, as an error text or an empty string. The port and configuration files go
 * through replace_file, while the token is read back when present and created only when absent or
 * blank. None of the writers creates the directory, so ensure_directory has to succeed first.
 */
#include "service_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json_text.hpp"

namespace standin {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must run before another call can change it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Text of nothing but whitespace gives an empty string. For " ab\n" the bounds are 1 and 2, which
// leaves "ab".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A write may take only part of the data, so the loop continues from done; an interrupted call is
// repeated.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a neighbouring ".tmp" file and renames it over the target. Both lie in one directory,
// hence on one file system, which rename needs to swap them in a single step.
std::optional<std::string> replace_file(const std::string& path, const std::string& data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno_text(tmp);
  bool ok = write_all(fd, data);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // The text is built before unlink, which could overwrite errno.
    std::string err = errno_text(path);
    ::unlink(tmp.c_str());
    return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_directory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return dir + ": cannot create directory";
  return std::nullopt;
}

TokenResult load_or_create_token(const std::string& dir) {
  const std::string path = dir + "/authtoken.secret";
  if (auto existing = read_file(path)) {
    // Trimming lets a token file edited by hand end in a newline; a blank file is treated as
    // having no token.
    std::string token = trim(*existing);
    if (!token.empty()) {
      ::chmod(path.c_str(), 0600);
      return {token, {}};
    }
  }
  std::string token = random_hex(24);
  if (token.empty()) return {{}, "cannot read /dev/urandom"};
  // O_EXCL keeps a token written by a concurrent start; an empty leftover is replaced.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {{}, errno_text(path)};
  bool ok = write_all(fd, token);
  ::fchmod(fd, 0600);
  ::close(fd);
  if (!ok) return {{}, errno_text(path)};
  return {token, {}};
}

std::optional<std::string> write_port_file(const std::string& dir, std::uint16_t port) {
  return replace_file(dir + "/korvane.port", std::to_string(port), 0644);
}

std::optional<std::string> write_local_conf(const std::string& dir, std::uint16_t webhub_port,
                                            const std::optional<std::string>& webhub_bind) {
  const std::string path = dir + "/local.conf";
  nlohmann::json settings{{"webhubPort", webhub_port}};
  // Without a bind address the key is left out entirely, not written as null.
  if (webhub_bind) settings["webhubBind"] = *webhub_bind;
  return replace_file(path, json_text(nlohmann::json{{"settings", settings}}), 0644);
}

// Each byte gives two digits, so an odd length is rounded up and cut at the end: 5 needs 3 bytes,
// which give 6 digits, of which 5 stay.
std::string random_hex(std::size_t length) {
  std::string bytes((length + 1) / 2, '\0');
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // End of file counts as failure too, since the loop could not finish otherwise.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  out.resize(length);
  return out;
}

// The second argument is the expected text, as its length sets the number of rounds.
bool constant_time_equal(const std::string& a, const std::string& b) {
  // Walks the whole expected length whatever the input, so timing shows nothing.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Zero stands in for characters beyond the end of a; the result is already false then, because
    // the sizes differ.
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

}  // namespace standin
