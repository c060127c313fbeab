/*
 * Feeds guard_plist_bytes with property lists that an ordinary encoder would not write: nested too
 * deeply, cyclic, pointing out of range, or holding NUL in UTF-16 text. One helper per object type
 * returns its raw encoding, and bplist() joins the objects and adds the offset table and trailer.
 * References are indexes into the vector given to bplist(), so the order of that vector matters.
 * The guard returns no value for a refused list, and otherwise the bytes, possibly altered, to
 * hand on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "main/netinfo_import.h"
#include "main/plist_guard.h"

namespace korvane {
namespace {

// Hand-built binary lists: objects are raw encodings, references two bytes.
std::string be(uint64_t value, int width) {
  std::string out;
  // The most significant byte comes first: be(0x1234, 2) gives 12 34.
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
// The marker byte holds the type in its high half and the count in its low half. From 15 on the
// low half is F and the count follows as an 8-byte integer, marked 13: counted(0xA, 1000) gives AF
// 13 and then 1000 in eight bytes.
std::string counted(uint8_t type, uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
  return std::string(1, static_cast<char>((type << 4) | 0xF)) + "\x13" + be(count, 8);
}
std::string array_of(const std::vector<uint64_t>& refs) {
  std::string out = counted(0xA, refs.size());
  for (const uint64_t r : refs) out += be(r, 2);
  return out;
}
// All key references come before all value references. The count is taken from keys alone, so both
// vectors must have the same length.
std::string dict_of(const std::vector<uint64_t>& keys, const std::vector<uint64_t>& values) {
  std::string out = counted(0xD, keys.size());
  for (const uint64_t r : keys) out += be(r, 2);
  for (const uint64_t r : values) out += be(r, 2);
  return out;
}
std::string ascii(const std::string& text) { return counted(0x5, text.size()) + text; }
std::string utf16(const std::u16string& text) {
  // The count is in 16-bit units, not bytes.
  std::string out = counted(0x6, text.size());
  for (const char16_t c : text) out += be(c, 2);
  return out;
}
std::string integer(uint8_t value) { return std::string("\x10", 1) + static_cast<char>(value); }

std::string bplist(const std::vector<std::string>& objects, uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const auto& o : objects) {
    // Taken before the object is appended, so it is the position where the object starts.
    offsets.push_back(out.size());
    out += o;
  }
  const uint64_t table = out.size();
  for (const uint64_t off : offsets) out += be(off, 4);
  // The trailer is 32 bytes: six zeros, the offset size 4, the reference size 2, and three 8-byte
  // numbers. The two sizes must agree with the widths used for the table above and in array_of()
  // and dict_of().
  out += std::string(6, '\0') + '\x04' + '\x02' + be(objects.size(), 8) + be(top, 8) + be(table, 8);
  return out;
}

// Array i holds `fanout` references to array i + 1, `levels` deep.
std::string nested_binary(int levels, int fanout = 1) {
  // The last level is an empty array, so levels = 3 gives objects 0, 1 and 2 in a chain. With
  // fanout 2 the paths double per level: 12 levels expand to 4095 nodes, 30 levels to more than a
  // billion, from only 30 stored objects.
  std::vector<std::string> objects;
  for (int i = 0; i + 1 < levels; ++i) objects.push_back(array_of(std::vector<uint64_t>(fanout, i + 1)));
  objects.push_back(array_of({}));
  return bplist(objects);
}

std::string nested_xml(int levels, const std::string& open = "<array>", const std::string& close = "</array>") {
  std::string out = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < levels; ++i) out += open;
  for (int i = 0; i < levels; ++i) out += close;
  return out + "</plist>";
}

TEST(PlistGuard, NestingUpToTheBoundPassesBeyondItIsRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool passes;
  };
  // Several XML rows target shortcuts in counting: a "/>" inside an attribute does not close its
  // element, and a comment that is never closed does not hide the elements behind it.
  const Case cases[] = {
      {"binary at the bound", nested_binary(PLIST_MAX_NESTING), true},
      {"binary one deeper", nested_binary(PLIST_MAX_NESTING + 1), false},
      {"XML arrays at the bound", nested_xml(PLIST_MAX_NESTING), true},
      {"XML arrays one deeper", nested_xml(PLIST_MAX_NESTING + 1), false},
      {"XML dicts one deeper", nested_xml(PLIST_MAX_NESTING + 1, "<dict><key>k</key>", "</dict>"), false},
      {"XML with attributes and line breaks", nested_xml(PLIST_MAX_NESTING + 1, "<array\n>", "</array >"), false},
      {"XML with '/>' inside an attribute", nested_xml(PLIST_MAX_NESTING + 1, "<array a=\"/>\">"), false},
      {"XML after an unclosed comment", "<plist><!--" + nested_xml(PLIST_MAX_NESTING + 1), false},
      {"XML empty elements do not nest", nested_xml(PLIST_MAX_NESTING + 1, "<array/><dict />", ""), true},
      {"XML elements inside comments and CDATA do not count",
       "<plist><!--" + nested_xml(PLIST_MAX_NESTING + 1) + "--><string><![CDATA[" + nested_xml(PLIST_MAX_NESTING + 1) +
           "]]></string></plist>",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_plist_bytes(c.bytes).has_value(), c.passes) << c.what;
}

TEST(PlistGuard, MalformedBinaryStructureIsRefused) {
  const std::string good = bplist({array_of({1}), ascii("x")});
  // The altered copies below differ from this list in one byte, so it has to pass for their
  // refusal to mean anything.
  ASSERT_TRUE(guard_plist_bytes(good));
  std::string offset_outside = good;
  // The table ends where the 32-byte trailer begins, and this is the top byte of its last 4-byte
  // entry.
  offset_outside[good.size() - 32 - 4] = '\x7F';  // the last object's offset
  std::string top_outside = good;
  // The top index fills the eight bytes before the last eight, so this is its lowest byte. It now
  // names object 5 of a list with two.
  top_outside[good.size() - 9] = '\x05';
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"array holding itself", bplist({array_of({0})})},
      {"cycle through a dictionary value", bplist({dict_of({1}, {2}), ascii("k"), array_of({0})})},
      {"reference past the objects", bplist({array_of({7})})},
      {"offset outside the file", offset_outside},
      {"top object past the objects", top_outside},
      {"count running past the end", bplist({counted(0xA, 1000) + be(0, 2)})},
      {"shared references expanding past the node bound", nested_binary(30, 2)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"magic only", "bplist00"},
  };
  for (const auto& c : cases) EXPECT_FALSE(guard_plist_bytes(c.bytes)) << c.what;
  // Sharing alone is fine while the copies stay few.
  EXPECT_TRUE(guard_plist_bytes(nested_binary(12, 2)));
}

TEST(PlistGuard, NulInUtf16StringsIsReplacedAndTheRestImports) {
  // An entry with "nwid" 26, a UTF-16 key holding a NUL, and a UTF-16 name
  // holding a NUL: the parser library aborts on either.
  const std::u16string key = std::u16string(u"r\u00f4le") + u'\0';
  const std::u16string name = std::u16string(u"Off") + u'\0' + u"ice\u00e9";
  // Object 0 maps "$objects" (1) to the array (2), which holds the entry (3) and "end" (4). The
  // entry pairs keys 5, 6 and 7 with values 8, 8 and 9, so the odd key also maps to 26.
  const std::string archive = bplist({dict_of({1}, {2}), ascii("$objects"), array_of({3, 4}),
                                      dict_of({5, 6, 7}, {8, 8, 9}), ascii("end"), ascii("nwid"), utf16(key),
                                      ascii("name"), integer(26), utf16(name)});
  const auto guarded = guard_plist_bytes(archive);
  ASSERT_TRUE(guarded);
  // NUL and its replacement U+FFFD both take two bytes in UTF-16, so no object moves and the
  // offset table stays valid.
  EXPECT_EQ(guarded->size(), archive.size());
  EXPECT_EQ(guarded->find(utf16(key)), std::string::npos);
  EXPECT_NE(guarded->find(utf16(std::u16string(u"r\u00f4le\ufffd"))), std::string::npos);
  EXPECT_EQ(parse_network_info(archive), (NetworkNames{{"000000000000001a",
                                                        "Off\xef\xbf\xbd"
                                                        "ice\xc3\xa9"}}));
}

}  // namespace
}  // namespace korvane
