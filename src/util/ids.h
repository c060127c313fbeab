#pragma once
// Network and peer IDs: hex text whose letter case carries no meaning. Made
// once where an ID enters (a service answer, the contacts file, a card, a hub
// frame), an ID holds its lower-case form, so comparing, keying and printing
// it needs no further care. The text is otherwise kept as given: checking its
// shape stays with the edge that knows what to do with a bad one.
//
// Text turns into an ID implicitly: that conversion is the one place case is
// settled, and it lets an ID be compared with the text that names it. An ID
// never turns back into text on its own (`str()`), and the two kinds of ID
// never turn into each other.
#include <compare>
#include <ostream>
#include <string>
#include <string_view>

#include "util/text.h"

namespace korvane {

template <class Tag>
class HexId {
 public:
  HexId() = default;
  HexId(std::string_view text) : text_(to_lower_ascii(text)) {}
  HexId(const std::string& text) : HexId(std::string_view(text)) {}
  HexId(const char* text) : HexId(std::string_view(text)) {}

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  // True when `text`, in any case, names this ID.
  bool is(std::string_view text) const { return equals_ignore_case_ascii(text_, text); }

  auto operator<=>(const HexId&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const HexId& id) { return out << id.text_; }

 private:
  std::string text_;
};

using NetworkId = HexId<struct NetworkIdTag>;
using PeerId = HexId<struct PeerIdTag>;

}  // namespace korvane
