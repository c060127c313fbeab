#include "main/plist_guard.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {

namespace {

constexpr std::string_view BINARY_MAGIC("bplist00", 8);
constexpr size_t HEADER_SIZE = 8;
constexpr size_t TRAILER_SIZE = 32;

enum : uint8_t { UTF16_STRING = 0x6, ARRAY = 0xA, SET = 0xC, DICT = 0xD };

bool is_container(uint8_t type) { return type == ARRAY || type == SET || type == DICT; }
// Data, ASCII and UTF-16 strings and containers carry a length after the marker.
bool has_count(uint8_t type) { return type == 0x4 || type == 0x5 || type == UTF16_STRING || is_container(type); }

// A binary list read through its trailer and offset table. Every offset,
// count and reference is checked against the file before it is used.
class BinaryList {
 public:
  explicit BinaryList(std::string& bytes) : b_(bytes) {}

  bool check() { return read_trailer() && walk(); }

 private:
  struct Object {
    uint8_t type = 0;
    size_t payload = 0;  // first byte after the marker and count
    uint64_t count = 0;
  };
  struct Frame {
    uint64_t index;
    Object object;
    uint64_t refs, next, nodes;
  };

  uint64_t be(size_t pos, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(b_[pos + i]);
    return value;
  }

  bool read_trailer() {
    if (b_.size() < HEADER_SIZE + TRAILER_SIZE) return false;
    end_ = b_.size() - TRAILER_SIZE;
    offset_size_ = static_cast<unsigned char>(b_[end_ + 6]);
    ref_size_ = static_cast<unsigned char>(b_[end_ + 7]);
    count_ = be(end_ + 8, 8);
    top_ = be(end_ + 16, 8);
    table_ = be(end_ + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return false;
    if (count_ == 0 || top_ >= count_ || table_ < HEADER_SIZE || table_ > end_) return false;
    return count_ <= (end_ - table_) / offset_size_;
  }

  std::optional<Object> object_at(uint64_t index) const {
    const uint64_t offset = be(table_ + index * offset_size_, offset_size_);
    if (offset < HEADER_SIZE || offset >= end_) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b_[offset]);
    Object object{static_cast<uint8_t>(marker >> 4), offset + 1, marker & 0xFu};
    if (!has_count(object.type)) return object;
    if (object.count == 0xF) {
      if (object.payload >= end_) return std::nullopt;
      const auto int_marker = static_cast<unsigned char>(b_[object.payload]);
      const size_t width = size_t{1} << (int_marker & 0xF);
      if ((int_marker >> 4) != 0x1 || width > 8 || width > end_ - object.payload - 1) return std::nullopt;
      object.count = be(object.payload + 1, width);
      object.payload += 1 + width;
    }
    const uint64_t unit = object.type == UTF16_STRING ? 2
                          : object.type == DICT       ? 2 * ref_size_
                          : is_container(object.type) ? ref_size_
                                                      : 1;
    if (object.count > (end_ - object.payload) / unit) return std::nullopt;
    return object;
  }

  // The library aborts on a NUL inside a UTF-16 string (key or value).
  void replace_nul_units(const Object& s) {
    for (uint64_t i = 0; i < s.count; ++i) {
      const size_t pos = s.payload + 2 * i;
      if (b_[pos] == '\0' && b_[pos + 1] == '\0') {
        b_[pos] = '\xFF';
        b_[pos + 1] = '\xFD';
      }
    }
  }

  // Marks `index` entered: a container becomes a new frame, anything else
  // counts as one finished node of its parent.
  bool enter(uint64_t index) {
    const auto object = object_at(index);
    if (!object) return false;
    if (object->type == UTF16_STRING) replace_nul_units(*object);
    if (!is_container(object->type)) {
      state_[index] = DONE;
      nodes_[index] = 1;
      return path_.empty() || add_nodes(1);
    }
    if (path_.size() >= static_cast<size_t>(PLIST_MAX_NESTING)) return false;
    state_[index] = ON_PATH;
    path_.push_back({index, *object, object->type == DICT ? 2 * object->count : object->count, 0, 1});
    return true;
  }

  bool add_nodes(uint64_t n) {
    Frame& parent = path_.back();
    parent.nodes += n;
    return parent.nodes <= PLIST_MAX_NODES;
  }

  // Depth-first from the top object with an explicit stack; the expanded size
  // of each finished object is kept, since the parser copies shared ones.
  bool walk() {
    state_.assign(count_, NEW);
    nodes_.assign(count_, 0);
    if (!enter(top_)) return false;
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next < frame.refs) {
        const uint64_t child = be(frame.object.payload + frame.next++ * ref_size_, ref_size_);
        if (child >= count_ || state_[child] == ON_PATH) return false;
        if (state_[child] == DONE) {
          if (!add_nodes(nodes_[child])) return false;
        } else if (!enter(child)) {
          return false;
        }
        continue;
      }
      const uint64_t done = frame.nodes;
      state_[frame.index] = DONE;
      nodes_[frame.index] = done;
      path_.pop_back();
      if (!path_.empty() && !add_nodes(done)) return false;
    }
    return true;
  }

  enum State : uint8_t { NEW, ON_PATH, DONE };

  std::string& b_;
  size_t end_ = 0;
  size_t offset_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, top_ = 0, table_ = 0;
  std::vector<State> state_;
  std::vector<uint64_t> nodes_;
  std::vector<Frame> path_;
};

// XML cannot share nodes, so only the nesting of array and dict elements
// matters. Comments, CDATA sections and declarations hold no elements.
bool xml_nesting_within_bound(std::string_view text) {
  int depth = 0;
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = text.substr(i);
    std::string_view close = ">";
    if (rest.starts_with("<!--")) close = "-->";
    if (rest.starts_with("<![CDATA[")) close = "]]>";
    const size_t end = text.find(close, i + 1);
    if (end == std::string_view::npos) {
      if (close == ">") return true;  // no tag is complete after this point
      ++i;                            // an unclosed comment or section: read on as if it were none
      continue;
    }
    if (close == ">") {
      std::string_view tag = text.substr(i + 1, end - i - 1);
      const bool closing = tag.starts_with('/');
      if (closing) tag.remove_prefix(1);
      const size_t name_end = std::min(tag.find_first_of(" \t\r\n/"), tag.size());
      const std::string_view name = tag.substr(0, name_end);
      // Only a bare "<array/>" is empty: with attributes, a '>' or "/>" may sit
      // inside a quoted value, so such a tag counts as opening.
      const std::string_view after = tag.substr(name_end);
      const bool empty = !after.empty() && after.back() == '/' &&
                         after.find_first_not_of(" \t\r\n") == after.size() - 1;
      if (name == "array" || name == "dict") {
        if (closing) {
          --depth;
        } else if (!empty && ++depth > PLIST_MAX_NESTING) {
          return false;
        }
      }
    }
    i = end + close.size();
  }
  return true;
}

// XML allows no NUL at all, yet the library keeps one inside a text and then
// aborts when that text is read; U+FFFD keeps the rest of the text.
std::string replace_nul_bytes(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> guard_plist_bytes(std::string bytes) {
  if (std::string_view(bytes).starts_with(BINARY_MAGIC)) {
    if (!BinaryList(bytes).check()) return std::nullopt;
    return bytes;
  }
  if (!xml_nesting_within_bound(bytes)) return std::nullopt;
  if (bytes.find('\0') != std::string::npos) return replace_nul_bytes(bytes);
  return bytes;
}

}  // namespace korvane
