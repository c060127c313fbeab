/*
 * Holds a node's key pair and keeps it across restarts. A 32-byte seed determines everything:
 * derive_from_seed makes the Ed25519 pair from it and converts both halves to X25519. The key file
 * stores just a tag line and the seed in base64url, so loading means deriving the keys again.
 * load_or_create_identity tries the existing file first; if that gives no identity, the file is
 * moved aside before a new seed is drawn and written.
 */
#include "secure_chat/crypto/identity.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "util/app_paths.h"
#include "util/files.h"

namespace korvane::secure_chat::crypto {

namespace {

// The reader wants this tag byte for byte. Changing it would make existing key files unreadable,
// so they would be set aside and contacts would see a new key.
constexpr std::string_view kFileTag = "korvane-chat-identity-v1\n";
constexpr size_t kMaxFileBytes = 4096;

// Wipes a text that held secret bytes when it goes out of scope.
struct WipedText {
  std::string text;
  // Wipes size() bytes as they stand at destruction, so the text must not be shortened or moved
  // out while it is wrapped.
  ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

struct Identity::Secrets {
  unsigned char sign_secret[crypto_sign_SECRETKEYBYTES];
  unsigned char box_secret[crypto_box_SECRETKEYBYTES];
};

// Memory from sodium_malloc must go back through sodium_free, which also wipes it; the default
// deleter would not fit.
void Identity::FreeSecrets::operator()(Secrets* s) const { sodium_free(s); }

// Leaves the keys unset: a caller must get true from derive_from_seed before handing the object
// out.
Identity::Identity() {
  if (!sodium_ready()) throw std::runtime_error("libsodium cannot start");
  secrets_.reset(static_cast<Secrets*>(sodium_malloc(sizeof(Secrets))));
  if (!secrets_) throw std::bad_alloc();
}

// The pointer stays good when the Identity is moved, since the guarded block keeps its address,
// but a moved-from Identity holds null and must not be asked.
const unsigned char* Identity::sign_secret() const { return secrets_->sign_secret; }
const unsigned char* Identity::box_secret() const { return secrets_->box_secret; }

// The signing pair must come first because both conversions read it. False can leave the keys half
// filled.
bool Identity::derive_from_seed(const unsigned char* seed) {
  return crypto_sign_seed_keypair(sign_public_.data(), secrets_->sign_secret, seed) == 0 &&
         crypto_sign_ed25519_pk_to_curve25519(box_public_.data(), sign_public_.data()) == 0 &&
         crypto_sign_ed25519_sk_to_curve25519(secrets_->box_secret, secrets_->sign_secret) == 0;
}

Identity Identity::generate() {
  Identity id;
  unsigned char seed[kSeedBytes];
  for (;;) {
    randombytes_buf(seed, sizeof seed);
    if (id.derive_from_seed(seed)) break;
  }
  sodium_memzero(seed, sizeof seed);
  return id;
}

std::optional<Identity> Identity::from_seed(std::string_view seed) {
  // libsodium reads 32 bytes from the pointer without knowing the length, so this check must come
  // first.
  if (seed.size() != kSeedBytes) return std::nullopt;
  Identity id;
  if (!id.derive_from_seed(reinterpret_cast<const unsigned char*>(seed.data()))) return std::nullopt;
  return id;
}

std::string identity_path() { return APPLICATION_HOME + "/secure_chat_identity.key"; }

// For a 32-byte seed the file is 25 bytes of tag, 43 of base64url and a newline, 69 in all.
std::string identity_file_text(std::string_view seed) { return std::string(kFileTag) + base64url_encode(seed) + "\n"; }

namespace {

std::optional<Identity> read_identity(const std::string& path) {
  WipedText content{read_small_file_no_follow(path, kMaxFileBytes).value_or(std::string())};
  const std::string_view text = content.text;
  // A file that could not be read arrives as an empty text and fails the tag comparison, so back()
  // is not reached on an empty view.
  if (text.substr(0, kFileTag.size()) != kFileTag || text.back() != '\n') return std::nullopt;
  const std::string_view encoded = text.substr(kFileTag.size(), text.size() - kFileTag.size() - 1);
  const auto seed = base64url_decode(encoded);
  if (!seed) return std::nullopt;
  WipedText wiped{*seed};
  return Identity::from_seed(wiped.text);
}

// An `error` of 0 means no system call left a reason, which is why callers clear errno before the
// step that may fail.
Outcome<IdentityLoad> failure(const std::string& what, const std::string& path, int error) {
  return Outcome<IdentityLoad>::failure(what + " " + path + ": " +
                                        (error != 0 ? std::strerror(error) : std::string("write failed")));
}

}  // namespace

Outcome<IdentityLoad> load_or_create_identity(const std::string& path) {
  if (!sodium_ready()) return Outcome<IdentityLoad>::failure("The cryptography library cannot start");
  struct stat st {};
  // lstat looks at a symlink itself, so even a dangling one counts as existing and is set aside if
  // it gives no identity.
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  std::optional<std::string> moved;
  if (exists) {
    if (auto id = read_identity(path)) {
      // Keep the secret private even when an older copy was left readable.
      if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
      return Outcome<IdentityLoad>::success(IdentityLoad{std::move(*id), false, std::nullopt});
    }
    errno = 0;
    moved = set_aside_file(path);
    if (!moved) return failure("Could not set aside the unreadable key file", path, errno);
  }
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  unsigned char seed[kSeedBytes];
  randombytes_buf(seed, sizeof seed);
  const std::string_view seed_view(reinterpret_cast<const char*>(seed), sizeof seed);
  auto id = Identity::from_seed(seed_view);
  WipedText text{identity_file_text(seed_view)};
  // `seed_view` points into `seed`, so the wipe has to wait until both the key pair and the file
  // text are made.
  sodium_memzero(seed, sizeof seed);
  if (!id) return Outcome<IdentityLoad>::failure("Could not make a key pair");
  remove_stale_temp_files(path);
  errno = 0;
  // The new identity is returned only once its seed is written; otherwise the next start would
  // come up with a different key.
  if (!write_file_atomic(path, text.text, 0600)) return failure("Failed to write", path, errno);
  return Outcome<IdentityLoad>::success(IdentityLoad{std::move(*id), true, moved});
}

}  // namespace korvane::secure_chat::crypto
