#pragma once
// Contact cards shown and read as QR codes, or pasted as JSON text.
// Every operation is a plain blocking function without any UI.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/contacts/outcome.h"

namespace korvane::secure_chat::qr {

using contacts::SecureContact;
using Json = nlohmann::json;

std::string contacts_qr_path();
Json build_contact_payload(std::string_view peer_id, std::string_view name, std::string_view ip, uint16_t port,
                           std::string_view network_id);
// The path of the PNG file written, or a message.
Outcome<std::string> generate_contact_qr(std::string_view peer_id, std::string_view name, std::string_view ip,
                                         uint16_t port, std::string_view network_id);
Outcome<SecureContact> parse_contact_payload(const Json& card);
Outcome<SecureContact> parse_contact_json(std::string_view text);
Outcome<SecureContact> decode_contact_qr_image(const std::string& path);
// The contact as stored, or a message. A card of `own_peer_id` (this node) is
// refused with kOwnCardMessage: nobody chats with themselves.
inline constexpr char kOwnCardMessage[] = "This is your own contact card; you cannot add yourself as a contact";
Outcome<SecureContact> import_contact_from_qr(std::string_view pasted_text, std::string_view image_path,
                                              std::string_view own_peer_id = {});

// The pieces underneath, for measurements and tests.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row by row, one byte per pixel
};
// Level M, smallest version, 8 px modules, 4 modules of quiet zone.
Outcome<GreyImage> render_qr(std::string_view text);
Outcome<std::string> encode_png(const GreyImage& image);
Outcome<GreyImage> read_grey_image(const std::string& path);
// The first QR symbol's bytes, or "No QR code found in image" / "Failed to decode QR: ...".
Outcome<std::string> decode_qr(const GreyImage& image);

}  // namespace korvane::secure_chat::qr
