#pragma once
#include <string>
#include <string_view>

namespace korvane {

// The join dialog's entry text in its two forms.
struct NetworkIdEntered {
  std::string raw;      // as typed, valid UTF-8
  std::string cleaned;  // lower case, hex digits only, at most 16
};

inline constexpr std::size_t kNetworkIdLength = 16;

// Lower-cases, keeps only "0123456789abcdef" and cuts to 16 characters.
std::string clean_network_id(std::string_view raw);

NetworkIdEntered network_id_entered(std::string_view raw);

bool is_complete_network_id(std::string_view cleaned);

// "!!!JOIN" + the ID + line feed: what the tray reads from the dialog.
std::string join_result_line(std::string_view cleaned);

}  // namespace korvane
