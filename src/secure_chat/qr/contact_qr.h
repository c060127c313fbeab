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
// `key`: this node's public key (crypto::encode_key); the card carries it as
// "key" when it is not empty.
Json build_contact_payload(std::string_view peer_id, std::string_view name, std::string_view ip, uint16_t port,
                           std::string_view network_id, std::string_view key = {});
// The path of the PNG file written, or a message.
Outcome<std::string> generate_contact_qr(std::string_view peer_id, std::string_view name, std::string_view ip,
                                         uint16_t port, std::string_view network_id, std::string_view key = {});
Outcome<SecureContact> parse_contact_payload(const Json& card);
Outcome<SecureContact> parse_contact_json(std::string_view text);
Outcome<SecureContact> decode_contact_qr_image(const std::string& path);
// The contact as stored, or a message. A card of `own_peer_id` (this node) is
// refused with kOwnCardMessage: nobody chats with themselves. A card whose key
// differs from the stored contact's is not imported: the message is
// key_change_message, and the window confirms through plan_contact_import /
// commit_contact_import.
inline constexpr char kOwnCardMessage[] = "This is your own contact card; you cannot add yourself as a contact";
Outcome<SecureContact> import_contact_from_qr(std::string_view pasted_text, std::string_view image_path,
                                              std::string_view own_peer_id = {});

// An import read and decided, nothing stored yet.
struct ImportPlan {
  SecureContact contact;  // as read from the card, key source set
  contacts::KeyImport decision = contacts::KeyImport::NewContact;
  std::string old_fingerprint;  // the stored key's, when there is one
  std::string new_fingerprint;  // the card's key's, when it has one
};
Outcome<ImportPlan> plan_contact_import(std::string_view pasted_text, std::string_view image_path,
                                        std::string_view own_peer_id = {});
// Stores the planned contact (through add_contact); for KeyChanged only after
// the user said yes.
Outcome<SecureContact> commit_contact_import(const ImportPlan& plan);
// "The key of NAME (PEER) has changed. Import this card only if NAME gave it to
// you: old key FP, new key FP."
std::string key_change_message(const ImportPlan& plan);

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
