#pragma once
// The chat's long-term identity: one Ed25519 key pair per node, with its
// X25519 form for sealing. The secret halves live in libsodium's guarded
// memory and are never written anywhere but the key file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secure_chat/contacts/outcome.h"
#include "secure_chat/crypto/keys.h"

namespace korvane::secure_chat::crypto {

inline constexpr size_t kSeedBytes = 32;

class Identity {
 public:
  // A fresh random identity.
  static Identity generate();
  // The identity a 32-byte seed determines (stand-in peers and tests).
  static std::optional<Identity> from_seed(std::string_view seed);

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;

  const PublicKey& public_key() const { return sign_public_; }
  const unsigned char* box_public() const { return box_public_.data(); }
  // For the envelope only.
  const unsigned char* sign_secret() const;
  const unsigned char* box_secret() const;

 private:
  struct Secrets;
  struct FreeSecrets {
    void operator()(Secrets* s) const;
  };
  Identity();
  bool derive_from_seed(const unsigned char* seed);

  std::unique_ptr<Secrets, FreeSecrets> secrets_;
  PublicKey sign_public_{};
  std::array<unsigned char, 32> box_public_{};
};

struct IdentityLoad {
  Identity identity;
  bool created = false;  // no usable key file was there; this key is new
  // Where an unreadable or corrupt key file was moved; when set, the user's
  // contacts will see a new key.
  std::optional<std::string> set_aside;
};

// "secure_chat_identity.key" in the application home.
std::string identity_path();

// Reads the identity from `path`, or makes one and writes it there (mode 0600,
// atomically). A file that cannot be read as an identity is renamed aside
// first, never overwritten; when that fails nothing is written and the
// message says why.
Outcome<IdentityLoad> load_or_create_identity(const std::string& path);

// The text of a key file for this seed (for tests of the reader).
std::string identity_file_text(std::string_view seed);

}  // namespace korvane::secure_chat::crypto
