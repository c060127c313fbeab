#include "join/network_id.h"

namespace korvane {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Lower-casing only ASCII is enough: no other character lower-cases to a hex
// digit, and every byte of a multi-byte sequence is dropped by the filter.
std::string clean_network_id(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (out.size() == kNetworkIdLength) break;
    const char lc = ascii_lower(c);
    if (is_hex_digit(lc)) out.push_back(lc);
  }
  return out;
}

NetworkIdEntered network_id_entered(std::string_view raw) { return {std::string(raw), clean_network_id(raw)}; }

bool is_complete_network_id(std::string_view cleaned) {
  return cleaned.size() == kNetworkIdLength && clean_network_id(cleaned) == cleaned;
}

std::string join_result_line(std::string_view cleaned) { return "!!!JOIN" + std::string(cleaned) + "\n"; }

}  // namespace korvane
