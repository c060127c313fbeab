/*
 * Parses an answer as an incremental state machine: feed hands the unread bytes to step, which
 * picks a handler by phase_ and learns how many bytes it took. Line phases collect partial lines
 * in line_, and the end of the head selects a chunked body, one of declared length, or one that
 * lasts until the connection closes. Chunks cycle through size, data and line end until a size of
 * zero leads to the trailers. The caller must report the peer's close through close, since a body
 * without a length has no other end.
 */
#include "serviceclient/http_response.h"

#include <algorithm>
#include <limits>

namespace korvane::http {

namespace {

// A chunk size line with its extensions; real ones are a few bytes.
constexpr size_t kMaxChunkLine = 1024;

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Control characters other than the tab never belong in a head line; a lone
// carriage return among them could make one line read as two elsewhere.
bool is_field_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

// An empty text is not a number, so callers need no separate check for it.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Decimal digits to a number, saturating: a length past any cap only needs to
// compare as too large.
uint64_t saturating_decimal(std::string_view digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (const char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value * 10 + d cannot wrap: 18446744073709551616, one past the
    // maximum, stops at its last digit and gives the maximum.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each` with every trimmed, non-empty element of a comma list.
template <typename F>
void for_each_element(std::string_view list, F each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Without a comma, substr takes the whole rest as the last element. Empty elements are
    // skipped, so "5,,5" yields two.
    const std::string_view element = trim(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Counts up to and including the first newline, or all the bytes when there is none, so a piece
// never reaches into a second line.
size_t line_piece(std::string_view bytes) {
  const size_t nl = bytes.find('\n');
  return nl == std::string_view::npos ? bytes.size() : nl + 1;
}

}  // namespace

ResponseParser::ResponseParser(size_t max_body, bool read_error_body)
    : max_body_(max_body), read_error_body_(read_error_body) {}

// Each handler takes at least one byte of a non-empty input, which is what makes this loop end.
// Whatever follows the end of the answer in the same input is dropped.
ResponseParser::State ResponseParser::feed(std::string_view bytes) {
  while (state_ == State::More && !bytes.empty()) bytes.remove_prefix(step(bytes));
  return state_;
}

ResponseParser::State ResponseParser::close() {
  if (state_ != State::More) return state_;
  if (phase_ == Phase::UntilClose) {
    finish();
  } else {
    // head_bytes_ is never reset, so zero means that not a single byte arrived.
    fail(head_bytes_ == 0 ? "no answer" : "answer cut short");
  }
  return state_;
}

size_t ResponseParser::step(std::string_view bytes) {
  switch (phase_) {
    case Phase::StatusLine:
    case Phase::Fields:
    case Phase::Trailers:
      return head_step(bytes);
    case Phase::ChunkSize:
      return chunk_size_step(bytes);
    case Phase::ChunkEnd:
      return chunk_end_step(bytes);
    case Phase::Length:
    case Phase::UntilClose:
    case Phase::ChunkData:
      return body_step(bytes);
    case Phase::Finished:
      break;
  }
  return bytes.size();
}

// Appends up to one line end to line_; true when line_ then holds a whole line,
// which `line` receives without its CR LF (or bare LF).
bool ResponseParser::gather(std::string_view piece, std::string& line) {
  // The piece may hold at most one newline, as its last byte, which line_piece ensures. An
  // unfinished line stays in line_ until a later call completes it.
  line_.append(piece);
  if (line_.empty() || line_.back() != '\n') return false;
  line = std::move(line_);
  // A moved-from string has unspecified content, so it is emptied before the next line is
  // gathered.
  line_.clear();
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

size_t ResponseParser::head_step(std::string_view bytes) {
  const size_t piece = line_piece(bytes);
  // Pieces are counted before their line is complete, so a line that never ends cannot grow line_
  // past the limit. head_bytes_ never exceeds kMaxHeadBytes, so the subtraction does not wrap.
  if (piece > kMaxHeadBytes - head_bytes_) {
    fail("header block too large");
    return piece;
  }
  head_bytes_ += piece;
  std::string line;
  if (!gather(bytes.substr(0, piece), line)) return piece;
  if (phase_ == Phase::StatusLine) {
    on_status_line(line);
  } else if (!line.empty()) {
    on_field(line, phase_ == Phase::Trailers);
  } else if (phase_ == Phase::Fields) {
    on_head_end();
  } else {
    // An empty line in the trailers ends the whole answer, while in the fields it only ends the
    // head.
    finish();
  }
  return piece;
}

void ResponseParser::on_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK": a version we speak, three digits, then a space and a
  // reason (possibly empty) or nothing.
  const bool version = line.substr(0, 9) == "HTTP/1.1 " || line.substr(0, 9) == "HTTP/1.0 ";
  // substr throws when its start lies past the end, hence the minimum for lines shorter than 9
  // characters.
  const std::string_view code = line.substr(std::min<size_t>(9, line.size()), 3);
  const bool tail = line.size() == 12 || (line.size() > 12 && line[12] == ' ');
  if (!version || !is_digits(code) || code.size() != 3 || !tail || !is_field_text(line) || code[0] < '1' ||
      code[0] > '5') {
    fail("malformed status line");
    return;
  }
  status_ = static_cast<uint16_t>(saturating_decimal(code));
  phase_ = Phase::Fields;
}

void ResponseParser::on_field(std::string_view line, bool trailer) {
  // Trailers add to the same count as the fields of the head: the 100th is still accepted and the
  // 101st fails.
  if (++fields_ > kMaxHeadFields) {
    fail("too many header fields");
    return;
  }
  const size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  // A line starting with white space would continue the previous field: refused.
  if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), is_tchar) ||
      !is_field_text(line)) {
    fail("malformed header");
    return;
  }
  // Trailers are checked for form only; the framing was settled before the body and must not
  // change now.
  if (trailer) return;
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) {
    on_content_length(value);
  } else if (iequals(name, "Transfer-Encoding")) {
    on_transfer_encoding(value);
  }
}

// Repeats (in one list or several fields) must agree.
void ResponseParser::on_content_length(std::string_view value) {
  bool ok = !value.empty();
  for_each_element(value, [&](std::string_view element) {
    if (!is_digits(element)) {
      ok = false;
      return;
    }
    const uint64_t length = saturating_decimal(element);
    // The length is kept across fields, so "5, 5" or two fields of 5 pass, while "5, 6" fails.
    if (has_length_ && length != length_) ok = false;
    has_length_ = true;
    length_ = length;
  });
  // A first value made only of commas has no elements and leaves has_length_ false, so it is
  // refused too.
  if (!ok || !has_length_) fail("bad Content-Length");
}

// Only "chunked", once: no other coding was asked for.
void ResponseParser::on_transfer_encoding(std::string_view value) {
  // A second Transfer-Encoding field finds the framing already chunked and fails; a repeat within
  // one list is caught by the count of codings.
  bool ok = framing_ != Framing::Chunked;
  size_t codings = 0;
  for_each_element(value, [&](std::string_view element) {
    ++codings;
    if (!iequals(element, "chunked")) ok = false;
  });
  if (!ok || codings != 1) {
    fail("unsupported Transfer-Encoding");
    return;
  }
  framing_ = Framing::Chunked;
}

void ResponseParser::on_head_end() {
  if (status_ < 200) {
    // An interim answer: the real one follows. A protocol switch was never asked for.
    if (status_ == 101) {
      fail("unexpected protocol switch");
      return;
    }
    // What the interim head set is cleared so that it cannot frame the real answer. head_bytes_ is
    // kept, so an endless run of interim heads still meets the size limit.
    status_ = 0;
    fields_ = 0;
    has_length_ = false;
    framing_ = Framing::None;
    phase_ = Phase::StatusLine;
    return;
  }
  // Statuses 204 and 304 have no body, whatever length their fields declare.
  if ((!read_error_body_ && status_ >= 400) || status_ == 204 || status_ == 304) {
    finish();
  } else if (framing_ == Framing::Chunked) {
    // Chunked framing wins when a Content-Length is present as well.
    phase_ = Phase::ChunkSize;
  } else if (has_length_) {
    // Checked before the reserve below, so a huge declared length cannot cause a huge allocation.
    if (length_ > max_body_) {
      fail("answer too large");
    } else if (length_ == 0) {
      // No body byte will come to drive body_step, so a zero length must finish here.
      finish();
    } else {
      body_.reserve(static_cast<size_t>(length_));
      remaining_ = length_;
      phase_ = Phase::Length;
    }
  } else {
    phase_ = Phase::UntilClose;
  }
}

size_t ResponseParser::body_step(std::string_view bytes) {
  if (phase_ == Phase::UntilClose) {
    // The result is not needed: append_body has already set the failed state if the cap is passed.
    append_body(bytes);
    return bytes.size();
  }
  // Stops at the end of the body or chunk, leaving later bytes for the next phase. With 10 bytes
  // given and 4 remaining, 4 are taken.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), remaining_));
  if (!append_body(bytes.substr(0, n))) return n;
  remaining_ -= n;
  if (remaining_ == 0) {
    if (phase_ == Phase::Length) {
      finish();
    } else {
      phase_ = Phase::ChunkEnd;
    }
  }
  return n;
}

size_t ResponseParser::chunk_size_step(std::string_view bytes) {
  const size_t piece = line_piece(bytes);
  // line_ holds the earlier pieces of this line, so the limit covers the whole line however it was
  // split.
  if (line_.size() + piece > kMaxChunkLine) {
    fail("bad chunk size");
    return piece;
  }
  std::string line;
  if (gather(bytes.substr(0, piece), line)) on_chunk_size(line);
  return piece;
}

// Hex digits, then optional white space and extensions after ";".
void ResponseParser::on_chunk_size(std::string_view line) {
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
    // The shift below needs the top four bits free; otherwise a long size would wrap to a small
    // one. "1a" goes from 1 to 1 << 4 | 10, which is 26.
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
      fail("bad chunk size");
      return;
    }
    size = size << 4 | static_cast<uint64_t>(hex_value(line[digits]));
  }
  const std::string_view rest = trim(line.substr(digits));
  // "1a" and "1a ;x=1" pass, while "1a g" and a line with no digits fail.
  if (digits == 0 || (!rest.empty() && rest.front() != ';') || !is_field_text(rest)) {
    fail("bad chunk size");
    return;
  }
  if (size == 0) {
    phase_ = Phase::Trailers;
  } else if (size > max_body_ - body_.size()) {
    fail("answer too large");
  } else {
    remaining_ = size;
    phase_ = Phase::ChunkData;
  }
}

size_t ResponseParser::chunk_end_step(std::string_view bytes) {
  const size_t piece = line_piece(bytes);
  std::string line;
  // Only CR LF or a bare LF may follow the data, two bytes at most. A lone CR waits in line_ for
  // the next input.
  if (line_.size() + piece > 2) {
    fail("bad chunk end");
  } else if (gather(bytes.substr(0, piece), line)) {
    if (line.empty()) {
      phase_ = Phase::ChunkSize;
    } else {
      fail("bad chunk end");
    }
  }
  return piece;
}

// Adds all of the bytes or none, which keeps body_ within max_body_, as the subtractions here and
// in on_chunk_size require.
bool ResponseParser::append_body(std::string_view bytes) {
  if (bytes.size() > max_body_ - body_.size()) {
    fail("answer too large");
    return false;
  }
  body_.append(bytes);
  return true;
}

// Clears the status and the partial body, so a refused answer cannot be mistaken for a usable one.
void ResponseParser::fail(std::string why) {
  state_ = State::Failed;
  phase_ = Phase::Finished;
  status_ = 0;
  body_.clear();
  failure_ = std::move(why);
}

// Leaves status_ and body_ in place for the caller to collect.
void ResponseParser::finish() {
  state_ = State::Done;
  phase_ = Phase::Finished;
}

}  // namespace korvane::http
