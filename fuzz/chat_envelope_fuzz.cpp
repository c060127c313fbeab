// Sealed chat bodies. Mode byte 0: any text offered as an envelope never
// opens (only the holder of the sender's secret can make one that does) and
// never crashes the opener. Otherwise: the rest is sealed as a message text,
// opens back to the same text, and the same envelope with one bit flipped
// does not open.
#include <cstdint>
#include <string>
#include <variant>

#include "secure_chat/crypto/envelope.h"
#include "support/fuzz_support.h"
#include "util/text.h"

namespace {

namespace kc = korvane::secure_chat::crypto;

const kc::Identity& alice() {
  static const kc::Identity id = *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'A'));
  return id;
}
const kc::Identity& bob() {
  static const kc::Identity id = *kc::Identity::from_seed(std::string(kc::kSeedBytes, 'B'));
  return id;
}

constexpr const char* kAlice = "a1b2c3d4e5";
constexpr const char* kBob = "b0b0b0b0b0";
constexpr const char* kNet = "3f5a9c2e71d04b68";

std::variant<kc::OpenedMessage, kc::OpenError> open_at_bob(std::string_view body) {
  return kc::open_message(bob(), alice().public_key(), body, kc::OuterFields{kAlice, kNet, kBob});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = korvane::fuzz::as_text(data + 1, size - 1);
  if (data[0] == 0) {
    const auto opened = open_at_bob(rest);
    KORVANE_FUZZ_CHECK(std::holds_alternative<kc::OpenError>(opened));
    KORVANE_FUZZ_CHECK(!kc::open_error_text(std::get<kc::OpenError>(opened)).empty());
    return 0;
  }
  auto sealed = kc::seal_message(alice(), bob().public_key(), kc::MessageFields{std::string(rest), kAlice, kBob, kNet},
                                 static_cast<int64_t>(size));
  KORVANE_FUZZ_CHECK(sealed.ok());
  const std::string& body = sealed.value().body;
  const auto opened = open_at_bob(body);
  KORVANE_FUZZ_CHECK(std::holds_alternative<kc::OpenedMessage>(opened));
  const auto& message = std::get<kc::OpenedMessage>(opened);
  // Invalid UTF-8 is sealed with replacement characters; valid text is kept exactly.
  if (korvane::is_valid_utf8(rest)) KORVANE_FUZZ_CHECK(message.text == rest);
  KORVANE_FUZZ_CHECK(message.message_id == sealed.value().message_id);
  KORVANE_FUZZ_CHECK(message.at == static_cast<int64_t>(size));

  std::string flipped = body;
  const size_t at = kc::kSealedPrefix.size() + data[0] % (body.size() - kc::kSealedPrefix.size());
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  KORVANE_FUZZ_CHECK(std::holds_alternative<kc::OpenError>(open_at_bob(flipped)));
  return 0;
}
