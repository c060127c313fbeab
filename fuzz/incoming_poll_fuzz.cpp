// The service's answer to the incoming-message poll, read as the chat window
// reads it: "messages" and one message per element.
#include <cstdint>
#include <string>

#include "secure_chat/webhub/hub_wire.h"
#include "support/fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat::webhub;
  const auto answer = korvane::parse_json(korvane::fuzz::as_text(data, size));
  if (!answer) return 0;
  const korvane::Json* messages = korvane::array_member(*answer, "messages");
  if (messages == nullptr) return 0;
  for (const korvane::Json& element : *messages) {
    const ChatIncoming message = chat_incoming_from_json(element, 1000);
    // A message without a usable time is filed at the time of reading.
    if (!element.is_object() || !element.contains("at")) KORVANE_FUZZ_CHECK(message.at == 1000);
  }
  return 0;
}
