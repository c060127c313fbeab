// An HTTP answer as the client reads it. Input: one byte of settings (bit 0:
// read error bodies; bits 1-2: the body cap), one byte choosing the piece size
// the bytes arrive in, then the answer.
// Properties: the outcome does not depend on how the bytes are cut; a body
// never passes the cap; a failure has a reason and no status or body; any
// body sent with a declared length or in chunks of any sizes reads back as sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "serviceclient/http.h"
#include "serviceclient/http_response.h"
#include "support/fuzz_support.h"

namespace {

using korvane::http::ResponseParser;

struct Outcome {
  ResponseParser::State state;
  uint16_t status;
  std::string body;
  std::string failure;
  bool operator==(const Outcome&) const = default;
};

Outcome read_in_pieces(std::string_view bytes, size_t piece, size_t cap, bool read_error_body) {
  ResponseParser parser(cap, read_error_body);
  while (!bytes.empty()) {
    const size_t n = std::min(piece, bytes.size());
    parser.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  parser.close();
  return {parser.state(), parser.status(), parser.body(), parser.failure()};
}

// `body` framed in chunks whose sizes come from `sizes`, cycling; extensions on odd ones.
std::string chunked(std::string_view body, std::string_view sizes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t i = 0;
  while (!body.empty()) {
    const size_t n = std::min<size_t>(body.size(),
                                      sizes.empty() ? 7 : static_cast<uint8_t>(sizes[i % sizes.size()]) + 1);
    std::string hex;
    for (size_t v = n; v > 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    out += hex + (i % 2 ? ";ext=1" : "") + "\r\n";
    out.append(body.substr(0, n));
    out += "\r\n";
    body.remove_prefix(n);
    ++i;
  }
  return out + "0\r\nX-Trailer: done\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  constexpr size_t kCaps[] = {0, 16, 4096, korvane::http::kServiceAnswerLimit};
  const bool read_error_body = (data[0] & 1) != 0;
  const size_t cap = kCaps[(data[0] >> 1) & 3];
  const size_t piece = data[1] % 13 + 1;
  const std::string_view answer = korvane::fuzz::as_text(data + 2, size - 2);

  const Outcome whole = read_in_pieces(answer, answer.size() + 1, cap, read_error_body);
  KORVANE_FUZZ_CHECK(read_in_pieces(answer, piece, cap, read_error_body) == whole);
  KORVANE_FUZZ_CHECK(whole.body.size() <= cap);
  if (whole.state == ResponseParser::State::Done) {
    KORVANE_FUZZ_CHECK(whole.status >= 200 && whole.status <= 599 && whole.failure.empty());
  } else {
    KORVANE_FUZZ_CHECK(whole.state == ResponseParser::State::Failed);
    KORVANE_FUZZ_CHECK(whole.status == 0 && whole.body.empty() && !whole.failure.empty());
  }

  // The same bytes as a body, framed both ways, come back unchanged.
  const std::string_view body = answer.substr(0, std::min(answer.size(), cap));
  const Outcome sent{ResponseParser::State::Done, 200, std::string(body), ""};
  const std::string with_length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  std::string(body);
  KORVANE_FUZZ_CHECK(read_in_pieces(with_length, piece, cap, read_error_body) == sent);
  KORVANE_FUZZ_CHECK(read_in_pieces(chunked(body, answer), piece, cap, read_error_body) == sent);
  return 0;
}
