// "secure_contacts.json" read strictly, written back and read again: the same
// contacts come back.
#include <cstdint>
#include <string>

#include "secure_chat/contacts/contacts.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat::contacts;
  const auto store = parse_contact_store(korvane::fuzz::as_text(data, size));
  if (!store) return 0;
  const auto text = serialize_contact_store(*store);
  if (!text) return 0;  // refused with a message (text that is not UTF-8)
  const auto again = parse_contact_store(text.value());
  KORVANE_FUZZ_CHECK(again.has_value());
  KORVANE_FUZZ_CHECK(again->contacts == store->contacts);
  return 0;
}
