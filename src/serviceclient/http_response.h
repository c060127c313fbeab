#pragma once
// Reads one HTTP/1.x answer from bytes as they arrive, in pieces of any size.
// Everything in it is bounded: the head (status line and fields, interim 1xx
// heads and chunk trailers included) in bytes and in fields, a chunk size line
// in bytes and the body by the caller's cap, which is checked against a
// declared length before any of it is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::http {

inline constexpr size_t kMaxHeadBytes = size_t{64} << 10;
inline constexpr size_t kMaxHeadFields = 100;

class ResponseParser {
 public:
  enum class State { More, Done, Failed };

  // `read_error_body` false: an answer with a status of 400 or above is done
  // at the end of its head, its body left unread.
  ResponseParser(size_t max_body, bool read_error_body);

  // Takes the next bytes; after Done or Failed further bytes are ignored.
  State feed(std::string_view bytes);
  // The peer closed the connection: the end of a body without a declared
  // length, or an answer cut short.
  State close();

  State state() const { return state_; }
  uint16_t status() const { return status_; }
  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }
  // Why the answer was refused (empty unless Failed).
  const std::string& failure() const { return failure_; }

 private:
  enum class Phase { StatusLine, Fields, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Finished };
  enum class Framing { None, Length, Chunked, UntilClose };

  size_t step(std::string_view bytes);
  bool gather(std::string_view piece, std::string& line);
  size_t head_step(std::string_view bytes);
  size_t body_step(std::string_view bytes);
  size_t chunk_size_step(std::string_view bytes);
  size_t chunk_end_step(std::string_view bytes);
  void on_status_line(std::string_view line);
  void on_field(std::string_view line, bool trailer);
  void on_content_length(std::string_view value);
  void on_transfer_encoding(std::string_view value);
  void on_head_end();
  void on_chunk_size(std::string_view line);
  bool append_body(std::string_view bytes);
  void fail(std::string why);
  void finish();

  size_t max_body_;
  bool read_error_body_;
  State state_ = State::More;
  Phase phase_ = Phase::StatusLine;
  uint16_t status_ = 0;
  std::string body_;
  std::string failure_;
  std::string line_;  // a line not yet complete
  size_t head_bytes_ = 0;
  size_t fields_ = 0;
  Framing framing_ = Framing::None;
  bool has_length_ = false;
  uint64_t length_ = 0;     // the declared length
  uint64_t remaining_ = 0;  // of the declared length or the current chunk
};

}  // namespace korvane::http
