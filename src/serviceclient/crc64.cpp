#include <array>
#include <bit>
#include <cstring>

#include "serviceclient/service_client.h"

namespace korvane {

namespace {

constexpr uint64_t JONES_REFLECTED = 0x95AC9329AC4BC9B5ULL;

// Slicing-by-8 tables: row 0 is the classic byte table, row k advances a byte
// through k further zero bytes, so eight input bytes are folded per step.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ JONES_REFLECTED : c >> 1;
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; ++i) {
    for (unsigned k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables TABLES = make_tables();

}  // namespace

uint64_t crc64(uint64_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if constexpr (std::endian::native == std::endian::little) {
    while (size >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      crc ^= word;
      crc = TABLES[7][crc & 0xFF] ^ TABLES[6][(crc >> 8) & 0xFF] ^ TABLES[5][(crc >> 16) & 0xFF] ^
            TABLES[4][(crc >> 24) & 0xFF] ^ TABLES[3][(crc >> 32) & 0xFF] ^ TABLES[2][(crc >> 40) & 0xFF] ^
            TABLES[1][(crc >> 48) & 0xFF] ^ TABLES[0][crc >> 56];
      p += 8;
      size -= 8;
    }
  }
  while (size-- > 0) crc = TABLES[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace korvane
