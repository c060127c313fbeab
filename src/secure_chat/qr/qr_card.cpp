// The card's JSON: building it, reading it, and importing a contact from it.
#include <chrono>
#include <variant>

#include "secure_chat/crypto/keys.h"
#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/state/chat_text.h"
#include "util/json.h"

namespace korvane::secure_chat::qr {

namespace {

// Written into each card built here and compared exactly on reading, so a changed text makes cards
// already handed out fail the type check.
constexpr const char* kCardType = "korvane-secure-chat-contact";
constexpr uint16_t kDefaultPort = 9994;

// Wall-clock milliseconds since the Unix epoch, so the value can step back when the system clock
// is set.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string before_slash(std::string_view text) { return std::string(text.substr(0, text.find('/'))); }

// The document, or the reader's description of what is wrong with the text.
std::variant<Json, std::string> parse_described(std::string_view text) {
  bool too_deep = false;
  // The parser passes depth 0 for the outermost container, so exactly kMaxJsonDepth nested levels
  // are accepted. Returning false only discards values and does not fail the parse, which is why
  // too_deep is kept and looked at afterwards.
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
    // A syntax error ends up here even if the depth limit was hit before it, so the parser's
    // message then wins over the depth message.
    return std::string(e.what());
  }
}

// Records how a card's key reached us; a card without key has no source.
Outcome<SecureContact> with_source(Outcome<SecureContact> card, contacts::KeySource source) {
  // A failed card passes through unchanged, and a card without key keeps the KeySource::None that
  // parse_contact_payload gave it.
  if (card && !card.value().public_key.empty()) card.value().key_source = source;
  return card;
}

}  // namespace

Json build_contact_payload(std::string_view peer_id, std::string_view name, std::string_view ip, uint16_t port,
                           std::string_view network_id, std::string_view key) {
  Json card{{"v", 1},
            {"type", kCardType},
            {"peerId", std::string(peer_id)},
            {"name", std::string(name)},
            {"ip", before_slash(ip)},
            {"port", port},
            {"networkId", NetworkId(network_id).str()}};
  // The member is left out rather than written empty, because parse_contact_payload runs its key
  // check on whatever "key" member is present.
  if (!key.empty()) card["key"] = std::string(key);
  return card;
}

// Checks type, peerId, ip, port and key in that order and reports the first that fails. A missing
// name or networkId is not an error. The caller records the key's source, since this function
// cannot tell a scan from a paste.
Outcome<SecureContact> parse_contact_payload(const Json& card) {
  using R = Outcome<SecureContact>;
  // Gives null for an absent member, a member that is not a text, and a document that is not an
  // object. The pointer leads into card and holds only while card lives unchanged.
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
  // A port that is absent, negative, fractional or a text leaves the default 9994 in place; an
  // unsigned one above 65535, such as 70000, is refused. The range is tested on 64 bits because
  // narrowing first would turn 70000 into 4464.
  if (const auto it = card.find("port"); it != card.end() && it->is_number_unsigned()) {
    if (it->get<uint64_t>() > 65535) return R::failure("Port must be between 1 and 65535");
    port = static_cast<uint16_t>(it->get<uint64_t>());
  }
  std::string key;
  if (const auto it = card.find("key"); it != card.end()) {
    if (!it->is_string()) return R::failure("Invalid key in card: not a text");
    const auto read = crypto::read_public_key(it->get_ref<const std::string&>());
    if (const auto* error = std::get_if<crypto::KeyError>(&read)) {
      return R::failure("Invalid key in card: " + crypto::key_error_text(*error));
    }
    // The key is stored as encode_key writes it, not as the card spelled it.
    key = crypto::encode_key(std::get<crypto::PublicKey>(read));
  }
  const std::string* name = text_member("name");
  const std::string* network_id = text_member("networkId");
  // A missing or non-text name falls back to the peer ID exactly as the card gives it.
  return R::success(SecureContact{PeerId(*peer_id), name != nullptr ? *name : *peer_id, before_slash(*ip), port,
                                  network_id != nullptr ? NetworkId(*network_id) : NetworkId(), now_ms(),
                                  std::move(key), contacts::KeySource::None});
}

Outcome<SecureContact> parse_contact_json(std::string_view text) {
  auto parsed = parse_described(trim_text(text));
  if (auto* error = std::get_if<std::string>(&parsed))
    return Outcome<SecureContact>::failure("Invalid JSON: " + *error);
  return with_source(parse_contact_payload(std::get<Json>(parsed)), contacts::KeySource::Pasted);
}

// Goes through three stages, image to grey pixels, pixels to QR text, text to card, and stops at
// the first failure with that stage's message.
Outcome<SecureContact> decode_contact_qr_image(const std::string& path) {
  using R = Outcome<SecureContact>;
  auto image = read_grey_image(path);
  if (!image) return R::failure(image.error());
  auto bytes = decode_qr(image.value());
  if (!bytes) return R::failure(bytes.error());
  auto parsed = parse_described(bytes.value());
  if (auto* error = std::get_if<std::string>(&parsed)) return R::failure("QR content is not valid JSON: " + *error);
  return with_source(parse_contact_payload(std::get<Json>(parsed)), contacts::KeySource::Scanned);
}

// Works out what an import would do without storing anything: it reads the card, refuses the
// user's own, and compares it with the stored contacts. An image path takes precedence, so pasted
// text is ignored when both are given.
Outcome<ImportPlan> plan_contact_import(std::string_view pasted_text, std::string_view image_path,
                                        std::string_view own_peer_id) {
  using R = Outcome<ImportPlan>;
  const std::string path = trim_text(image_path);
  // Placeholder only; each branch below either replaces it or returns.
  Outcome<SecureContact> card = Outcome<SecureContact>::failure("");
  if (!path.empty()) {
    card = decode_contact_qr_image(path);
  } else if (trim_text(pasted_text).empty()) {
    return R::failure("Paste JSON or enter an image file path");
  } else {
    card = parse_contact_json(pasted_text);
  }
  if (!card) return R::failure(card.error());
  // Peer IDs are compared without surrounding blanks.
  const PeerId own(trim_text(own_peer_id));
  // With a blank own ID the check is skipped, since there is nothing to compare with.
  if (!own.empty() && PeerId(trim_text(card.value().peer_id.str())) == own) return R::failure(kOwnCardMessage);
  // Loaded once, so the decision and the old fingerprint below describe the same state of the
  // contacts.
  const std::vector<SecureContact> stored = contacts::load_contacts();
  const contacts::KeyImport decision = contacts::decide_key_import(stored, card.value());
  // The decision is taken before this line because the card is moved from here; later steps must
  // use plan.contact.
  ImportPlan plan{std::move(card.value()), decision, {}, {}};
  // A key text that does not decode gives an empty fingerprint instead of failing the plan.
  const auto print = [](const std::string& key) {
    const auto decoded = crypto::decode_key(key);
    return decoded ? crypto::fingerprint(*decoded) : std::string();
  };
  if (const auto old = contacts::find_contact(stored, plan.contact.peer_id))
    plan.old_fingerprint = print(old->public_key);
  plan.new_fingerprint = print(plan.contact.public_key);
  return R::success(std::move(plan));
}

// Does not look at plan.decision; a caller has to settle KeyChanged first, as
// import_contact_from_qr does.
Outcome<SecureContact> commit_contact_import(const ImportPlan& plan) { return contacts::add_contact(plan.contact); }

std::string key_change_message(const ImportPlan& plan) {
  // A blank name is replaced by the peer ID, which then appears both as the name and in the
  // brackets.
  const std::string& name = trim_text(plan.contact.name).empty() ? plan.contact.peer_id.str() : plan.contact.name;
  return "The key of " + name + " (" + plan.contact.peer_id.str() + ") has changed. Import this card only if " + name +
         " gave it to you: old key " + plan.old_fingerprint + ", new key " + plan.new_fingerprint + ".";
}

// Plans and commits in one call, with no chance to ask the user. A changed key therefore comes
// back as a failure carrying the question text, and nothing is stored.
Outcome<SecureContact> import_contact_from_qr(std::string_view pasted_text, std::string_view image_path,
                                              std::string_view own_peer_id) {
  auto plan = plan_contact_import(pasted_text, image_path, own_peer_id);
  if (!plan) return Outcome<SecureContact>::failure(plan.error());
  if (plan.value().decision == contacts::KeyImport::KeyChanged) {
    return Outcome<SecureContact>::failure(key_change_message(plan.value()));
  }
  return commit_contact_import(plan.value());
}

}  // namespace korvane::secure_chat::qr
