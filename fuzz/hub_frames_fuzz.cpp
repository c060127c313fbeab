// Text frames from the chat hub: the worker's events and a direct send's
// delivery answer.
#include <cstdint>
#include <string>

#include "secure_chat/webhub/hub_wire.h"
#include "support/fuzz_support.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat::webhub;
  const std::string_view text = korvane::fuzz::as_text(data, size);
  if (const auto event = read_hub_frame(text, 1000)) {
    if (const auto* chat = std::get_if<HubEvent::Chat>(&event->value)) {
      KORVANE_FUZZ_CHECK(chat->message.sender_id.str() == korvane::to_lower_ascii(chat->message.sender_id.str()));
    }
  }
  (void)read_delivery_answer(text);
  return 0;
}
