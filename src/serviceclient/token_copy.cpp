// The per-user token copy. Normally this runs as the user. In the elevated
// copy run it runs as root inside a directory the user controls, so there it
// only touches a directory that really is one (not a symbolic link), and does
// so with the effective identity of that directory's owner: the copy ends up
// owned by the user, and a link planted in the directory gives no more access
// than the user already has. The elevated run is single-threaded, which is
// what makes switching the effective identity safe.
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native_helpers.h"
#include "serviceclient/internal.h"
#include "util/files.h"
#include "util/text.h"

namespace korvane::detail {

namespace {

constexpr mode_t TOKEN_COPY_MODE = 0600;

std::string token_copy_path(const std::string& home) { return per_user_dir(home) + "/authtoken.secret"; }

// Holds the effective ids (and groups) of another user until destroyed.
class EffectiveIdentity {
 public:
  static std::unique_ptr<EffectiveIdentity> become(uid_t uid, gid_t gid) {
    std::unique_ptr<EffectiveIdentity> id(new EffectiveIdentity());
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return nullptr;
    id->groups_.resize(static_cast<size_t>(count));
    if (::getgroups(count, id->groups_.data()) != count) return nullptr;
    if (::setgroups(1, &gid) != 0) return nullptr;
    id->groups_changed_ = true;
    if (::setegid(gid) != 0) return nullptr;
    id->gid_changed_ = true;
    if (::seteuid(uid) != 0) return nullptr;
    id->uid_changed_ = true;
    return id;
  }

  ~EffectiveIdentity() {
    // Staying on the user's identity, or on root's with the user's groups,
    // would be worse than stopping.
    if (uid_changed_ && ::seteuid(saved_uid_) != 0) std::abort();
    if (gid_changed_ && ::setegid(saved_gid_) != 0) std::abort();
    if (groups_changed_ && ::setgroups(groups_.size(), groups_.data()) != 0) std::abort();
  }

  EffectiveIdentity(const EffectiveIdentity&) = delete;
  EffectiveIdentity& operator=(const EffectiveIdentity&) = delete;

 private:
  EffectiveIdentity() = default;
  uid_t saved_uid_ = ::geteuid();
  gid_t saved_gid_ = ::getegid();
  std::vector<gid_t> groups_;
  bool groups_changed_ = false, gid_changed_ = false, uid_changed_ = false;
};

// Runs `step` for the per-user directory: as ourselves normally; as root only
// when the directory exists as a real directory, with its owner's identity.
template <class Step>
void in_user_dir(const std::string& home, Step&& step) {
  const std::string dir = per_user_dir(home);
  if (::geteuid() != 0) {
    step(dir, /*may_create=*/true);
    return;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid == 0) {
    step(dir, /*may_create=*/false);
    return;
  }
  const auto identity = EffectiveIdentity::become(st.st_uid, st.st_gid);
  if (identity) step(dir, /*may_create=*/false);
}

}  // namespace

std::string per_user_dir(const std::string& home) { return home + "/Library/Application Support/Korvane"; }

std::optional<std::string> read_user_token_copy(const std::string& home) {
  std::optional<std::string> token;
  in_user_dir(home, [&](const std::string& dir, bool may_create) {
    if (may_create) {
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
    }
    (void)c_lock_down_file(dir.c_str(), 1);
    // Bounded, and never through a link or into a FIFO planted at the copy's
    // name: as root that would read or hang on anything the user points at.
    const auto bytes = may_create ? read_small_file(token_copy_path(home), MAX_TOKEN_FILE_BYTES)
                                  : read_small_file_no_follow(token_copy_path(home), MAX_TOKEN_FILE_BYTES);
    if (bytes) token = token_from_text(*bytes);
  });
  return token;
}

void write_user_token_copy(const std::string& home, const std::string& token) {
  in_user_dir(home, [&](const std::string&, bool) {
    (void)write_file_atomic(token_copy_path(home), token, TOKEN_COPY_MODE);
  });
}

}  // namespace korvane::detail
