// A contact's service answering a relay post. Input: two bytes of HTTP status
// (big-endian), then the body.
#include <cstdint>
#include <string>

#include "secure_chat/relay/relay.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  if (size < 2) return 0;
  RequestResult answer;
  answer.status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  answer.body = std::string(fuzz::as_text(data + 2, size - 2));
  const bool delivered = secure_chat::relay::relay_delivered(answer);
  if (delivered) KORVANE_FUZZ_CHECK(answer.status == 200);
  // The hosts of a peer's paths come from the same kind of text.
  std::vector<std::string> hosts;
  secure_chat::relay::push_unique_host(hosts, answer.body);
  secure_chat::relay::push_unique_host(hosts, answer.body);
  KORVANE_FUZZ_CHECK(hosts.size() <= 1);
  return 0;
}
