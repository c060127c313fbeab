// A pasted contact card (JSON): read, built into a card again (its key
// included) and read back to the same contact.
#include <cstdint>
#include <string>

#include "secure_chat/qr/contact_qr.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat::qr;
  const auto card = parse_contact_json(korvane::fuzz::as_text(data, size));
  if (!card) {
    KORVANE_FUZZ_CHECK(!card.error().empty());
    return 0;
  }
  const SecureContact& c = card.value();
  // A key read from a card is kept in its one canonical text.
  KORVANE_FUZZ_CHECK(c.public_key.empty() == (c.key_source == korvane::secure_chat::contacts::KeySource::None));
  const std::string text = build_contact_payload(c.peer_id.str(), c.name, c.ip, c.port, c.network_id.str(),
                                                 c.public_key)
                               .dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto again = parse_contact_json(text);
  KORVANE_FUZZ_CHECK(again.ok());
  SecureContact back = again.value();
  back.added_at = c.added_at;  // the time of reading
  KORVANE_FUZZ_CHECK(back == c);
  return 0;
}
