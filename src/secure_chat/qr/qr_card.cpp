// The card's JSON: building it, reading it, and importing a contact from it.
#include <chrono>
#include <variant>

#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/state/chat_text.h"
#include "util/json.h"

namespace korvane::secure_chat::qr {

namespace {

constexpr const char* kCardType = "korvane-secure-chat-contact";
constexpr uint16_t kDefaultPort = 9994;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string before_slash(std::string_view text) { return std::string(text.substr(0, text.find('/'))); }

// The document, or the reader's description of what is wrong with the text.
std::variant<Json, std::string> parse_described(std::string_view text) {
  bool too_deep = false;
  const auto limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
    using E = Json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), limit_depth);
    if (too_deep) return std::string("nested deeper than ") + std::to_string(kMaxJsonDepth) + " levels";
    return doc;
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

Json build_contact_payload(std::string_view peer_id, std::string_view name, std::string_view ip, uint16_t port,
                           std::string_view network_id) {
  return Json{{"v", 1},
              {"type", kCardType},
              {"peerId", std::string(peer_id)},
              {"name", std::string(name)},
              {"ip", before_slash(ip)},
              {"port", port},
              {"networkId", lower_text(network_id)}};
}

Outcome<SecureContact> parse_contact_payload(const Json& card) {
  using R = Outcome<SecureContact>;
  const auto text_member = [&](const char* key) -> const std::string* {
    if (!card.is_object()) return nullptr;
    const auto it = card.find(key);
    return it != card.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* type = text_member("type");
  if (type == nullptr || *type != kCardType) return R::failure("Not a Korvane secure chat contact QR");
  const std::string* peer_id = text_member("peerId");
  if (peer_id == nullptr) return R::failure("Missing peerId");
  const std::string* ip = text_member("ip");
  if (ip == nullptr) return R::failure("Missing ip");
  uint16_t port = kDefaultPort;
  if (const auto it = card.find("port"); it != card.end() && it->is_number_unsigned()) {
    if (it->get<uint64_t>() > 65535) return R::failure("Port must be between 1 and 65535");
    port = static_cast<uint16_t>(it->get<uint64_t>());
  }
  const std::string* name = text_member("name");
  const std::string* network_id = text_member("networkId");
  return R::success(SecureContact{lower_text(*peer_id), name != nullptr ? *name : *peer_id, before_slash(*ip), port,
                                  network_id != nullptr ? lower_text(*network_id) : std::string(), now_ms()});
}

Outcome<SecureContact> parse_contact_json(std::string_view text) {
  auto parsed = parse_described(trim_text(text));
  if (auto* error = std::get_if<std::string>(&parsed)) return Outcome<SecureContact>::failure("Invalid JSON: " + *error);
  return parse_contact_payload(std::get<Json>(parsed));
}

Outcome<SecureContact> decode_contact_qr_image(const std::string& path) {
  using R = Outcome<SecureContact>;
  auto image = read_grey_image(path);
  if (!image) return R::failure(image.error());
  auto bytes = decode_qr(image.value());
  if (!bytes) return R::failure(bytes.error());
  auto parsed = parse_described(bytes.value());
  if (auto* error = std::get_if<std::string>(&parsed)) return R::failure("QR content is not valid JSON: " + *error);
  return parse_contact_payload(std::get<Json>(parsed));
}

Outcome<SecureContact> import_contact_from_qr(std::string_view pasted_text, std::string_view image_path,
                                              std::string_view own_peer_id) {
  const std::string path = trim_text(image_path);
  Outcome<SecureContact> card = Outcome<SecureContact>::failure("");
  if (!path.empty()) {
    card = decode_contact_qr_image(path);
  } else if (trim_text(pasted_text).empty()) {
    return Outcome<SecureContact>::failure("Paste JSON or enter an image file path");
  } else {
    card = parse_contact_json(pasted_text);
  }
  if (!card) return card;
  // Peer IDs are compared without regard to case and without surrounding blanks.
  const std::string own = lower_text(trim_text(own_peer_id));
  if (!own.empty() && lower_text(trim_text(card.value().peer_id)) == own) {
    return Outcome<SecureContact>::failure(kOwnCardMessage);
  }
  return contacts::add_contact(std::move(card.value()));
}

}  // namespace korvane::secure_chat::qr
