/*
 * Checks the checksum and the JSON hash built on it against a slow bitwise reference. crc64 takes
 * a running value, so input may be fed in pieces; hash_result continues from such a value too. The
 * hash cases spell out the bytes a document must feed, then compare pairs of documents to show
 * which changes alter the hash and which are ignored.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "serviceclient/service_client.h"

namespace korvane {
namespace {

// Bit-at-a-time reference, independent of the table-driven code.
uint64_t crc64_bitwise(uint64_t crc, const std::string& bytes) {
  // The byte is taken as unsigned because a negative char would be sign-extended by the XOR and
  // flip the upper 56 bits as well. Bits leave at the low end, so the polynomial constant is in
  // reflected form.
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
  }
  return crc;
}

uint64_t crc_of(const std::string& bytes, uint64_t crc = 0) { return crc64(crc, bytes.data(), bytes.size()); }

TEST(Crc64, PublishedCheckValue) { EXPECT_EQ(crc_of("123456789"), 0xe9c6d914c4b8d9caULL); }

TEST(Crc64, EmptyInputKeepsTheRunningValue) {
  EXPECT_EQ(crc_of(""), 0u);
  EXPECT_EQ(crc_of("", 0x1234), 0x1234u);
}

TEST(Crc64, MatchesBitwiseReferenceForEveryLengthAlignmentAndSplit) {
  // The fixed seed gives the same 200 bytes on each run, so a failing offset and length can be
  // reproduced.
  std::mt19937 rng(7);
  std::string data(200, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length + offset <= 80; ++length) {
      const std::string piece = data.substr(offset, length);
      const uint64_t expected = crc64_bitwise(0, piece);
      ASSERT_EQ(crc_of(piece), expected) << "offset " << offset << " length " << length;
      // Feeding two pieces must equal feeding one. Length 80 splits into 26 and 54 bytes; lengths
      // below 3 give an empty first piece.
      const size_t split = length / 3;
      ASSERT_EQ(crc_of(piece.substr(split), crc_of(piece.substr(0, split))), expected);
    }
  }
}

// The exact byte stream: a 0x00 kind byte per value, booleans as one byte,
// numbers as their JSON text, keys before values, "clock" and
// "netconfRevision" values left out but their keys fed.
TEST(HashResult, FeedsTheDocumentedByteStream) {
  // Keys are fed in sorted order, not text order, so "a" comes before "n". The first nine bytes
  // are the object's kind byte, "a", the boolean's kind byte, 1 for true, and "clock". The five
  // after "n" are the kind bytes of the array, the null and the string, then "x", then the kind
  // byte of 12. The literals holding zero bytes need explicit lengths, since a C string ends at
  // the first one.
  const Json doc = Json::parse(R"({"n":[null,"x",12,-1.5],"clock":5,"a":true,"netconfRevision":{"z":1}})");
  const std::string expected_bytes = std::string("\0a\0\1clock", 9) + "n" + std::string("\0\0\0x\0", 5) + "12" +
                                     std::string("\0", 1) + "-1.5" + "netconfRevision";
  EXPECT_EQ(hash_result(doc, 0), crc64_bitwise(0, expected_bytes));
}

TEST(HashResult, RunningValueIsContinued) {
  const Json doc = Json::parse(R"({"k":"v"})");
  EXPECT_EQ(hash_result(doc, 99), crc64_bitwise(99, std::string("\0k\0v", 4)));
}

struct HashCase {
  const char* name;
  const char* a;
  const char* b;
  bool same;
};

// `same` tells whether both texts must hash alike. The case name becomes part of the test name, so
// it must be unique and made of letters, digits and underscores.
class HashPairs : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashPairs, DistinguishesOnlyVisibleChanges) {
  const auto& c = GetParam();
  const uint64_t ha = hash_result(Json::parse(c.a), 0);
  const uint64_t hb = hash_result(Json::parse(c.b), 0);
  EXPECT_EQ(ha == hb, c.same) << c.a << " vs " << c.b;
}

// Kind bytes keep array items apart: ["a","b"] feeds 0 0 a 0 b, while ["ab"] feeds 0 0 a b. A
// skipped member still feeds its key, so adding or removing "clock" changes the hash although
// changing its value does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashPairs,
    ::testing::Values(HashCase{"clock_top", R"({"address":"a","clock":1})", R"({"address":"a","clock":2})", true},
                      HashCase{"clock_nested", R"({"x":[{"y":{"clock":1}}]})", R"({"x":[{"y":{"clock":"later"}}]})",
                               true},
                      HashCase{"revision_in_network_list", R"([{"id":"1","netconfRevision":3,"name":"n"}])",
                               R"([{"id":"1","netconfRevision":4,"name":"n"}])", true},
                      HashCase{"other_member_changes", R"([{"id":"1","netconfRevision":3,"name":"n"}])",
                               R"([{"id":"1","netconfRevision":3,"name":"m"}])", false},
                      HashCase{"skipped_key_still_counts", R"({"a":1,"clock":1})", R"({"a":1})", false},
                      HashCase{"similar_key_not_skipped", R"({"clocks":1})", R"({"clocks":2})", false},
                      HashCase{"number_changes", R"({"a":1})", R"({"a":2})", false},
                      HashCase{"array_boundaries", R"(["a","b"])", R"(["ab"])", false},
                      HashCase{"bool_values", R"({"a":true})", R"({"a":false})", false},
                      HashCase{"key_order_irrelevant", R"({"a":1,"b":2})", R"({"b":2,"a":1})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HashResult, DeeplyNestedAnswerDoesNotExhaustTheStack) {
  // Recursing once per level could overflow the call stack at 200000 levels. Each array feeds one
  // zero kind byte and nothing marks its end, hence `depth` zero bytes in the expected stream.
  const size_t depth = 200000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  const Json doc = Json::parse(text);
  EXPECT_EQ(hash_result(doc, 0), crc64_bitwise(0, std::string(depth, '\0')));
}

}  // namespace
}  // namespace korvane
