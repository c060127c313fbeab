// The contacts file: strict reading, pretty writing in declared key order, and
// saving without ever losing a file the reader could not take.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/crypto/keys.h"
#include "util/app_paths.h"
#include "util/files.h"
#include "util/json.h"

namespace korvane::secure_chat::contacts {

namespace {

// load_contacts and save_contacts pass this same limit, so both judge one file alike.
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
// The members whose repetition makes a file unreadable; public_key and key_source are left out, so
// repeating those is not refused.
constexpr const char* kContactKeys[] = {"peer_id", "name", "ip", "port", "network_id", "added_at"};

bool is_contact_key(const std::string& key) {
  for (const char* k : kContactKeys) {
    if (key == k) return true;
  }
  return false;
}

// Where each container sits, to tell which duplicate keys matter.
enum class Frame { Top, ContactList, Contact, Other };

// One per open container. last_key names the member whose value is being read, which is how a
// container that starts next learns its place; keys holds just the watched keys seen so far.
struct FrameState {
  Frame kind;
  std::set<std::string> keys;
  std::string last_key;
};

// Parses while watching for repeated keys of the file's own objects and for
// nesting beyond the shared depth limit.
std::optional<Json> parse_watching_keys(std::string_view text) {
  std::vector<FrameState> stack;
  bool rejected = false;
  // Returning false only discards the current value and parsing goes on, so the verdict is kept in
  // rejected and looked at after the parse.
  const auto on_event = [&](int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (rejected) return false;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // Tested before the push, so exactly kMaxJsonDepth containers may be open at once and one
        // more rejects the text.
        if (stack.size() >= static_cast<size_t>(kMaxJsonDepth)) {
          rejected = true;
          return false;
        }
        Frame kind = Frame::Other;
        // In {"contacts":[{"name":"a","name":"b"}]} the frames are Top, ContactList, Contact, and
        // the second "name" rejects the text. A "contacts" array deeper down, as in
        // {"x":{"contacts":[]}}, has no Top parent and stays Other.
        if (stack.empty()) {
          kind = event == E::object_start ? Frame::Top : Frame::Other;
        } else if (event == E::array_start && stack.back().kind == Frame::Top && stack.back().last_key == "contacts") {
          kind = Frame::ContactList;
        } else if (event == E::object_start && stack.back().kind == Frame::ContactList) {
          kind = Frame::Contact;
        }
        stack.push_back({kind, {}, {}});
        return true;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        return true;
      case E::key: {
        if (stack.empty() || !parsed.is_string()) return true;
        FrameState& frame = stack.back();
        const std::string& key = parsed.get_ref<const std::string&>();
        const bool watched = (frame.kind == Frame::Top && key == "contacts") ||
                             (frame.kind == Frame::Contact && is_contact_key(key));
        if (watched && !frame.keys.insert(key).second) rejected = true;
        // Recorded for unwatched keys too; otherwise an array under a later key would still look
        // like the value of "contacts".
        frame.last_key = key;
        return true;
      }
      case E::value:
        return true;
    }
    return true;
  };
  try {
    // The last two arguments make syntax errors throw and leave comments unsupported, so a file
    // with comments ends in the catch below.
    Json doc = Json::parse(text.begin(), text.end(), on_event, true, false);
    // A discarded member can leave a valid document around it, so is_discarded() alone would miss
    // a rejection.
    if (rejected || doc.is_discarded()) return std::nullopt;
    return doc;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// A missing member and one of another type give the same empty result; numbers are not turned into
// text.
std::optional<std::string> string_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any of the six keys missing or mistyped fails the contact, and with it the whole file in
// parse_contact_store.
std::optional<SecureContact> read_contact(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  SecureContact c;
  auto peer_id = string_field(object, "peer_id");
  auto name = string_field(object, "name");
  auto ip = string_field(object, "ip");
  auto network_id = string_field(object, "network_id");
  const auto port = object.find("port");
  const auto added_at = object.find("added_at");
  if (!peer_id || !name || !ip || !network_id || port == object.end() || added_at == object.end()) return std::nullopt;
  // 80.0 parses as a float and is refused, as are -1 and 65536. Port 0 is readable here, although
  // validate_contact refuses it for new contacts.
  if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535) return std::nullopt;
  // A number above the signed range is read as unsigned by the parser.
  if (!added_at->is_number_integer() || (added_at->is_number_unsigned() && added_at->get<uint64_t>() > INT64_MAX)) {
    return std::nullopt;
  }
  if (port->is_number_unsigned() && port->get<uint64_t>() > 65535) return std::nullopt;
  c.peer_id = std::move(*peer_id);
  c.name = std::move(*name);
  c.ip = std::move(*ip);
  c.port = static_cast<uint16_t>(port->get<int64_t>());
  c.network_id = std::move(*network_id);
  c.added_at = added_at->get<int64_t>();
  // The key is an extra the six keys' readers ignore. A key that is not a
  // usable public key is dropped rather than making the whole book unreadable.
  if (auto key = string_field(object, "public_key"); key && crypto::decode_key(*key)) {
    c.public_key = std::move(*key);
    const auto source = string_field(object, "key_source").value_or("");
    // An unknown word claims nothing about where the key came from.
    c.key_source = source == "scanned" ? KeySource::Scanned : source == "pasted" ? KeySource::Pasted : KeySource::None;
  }
  return c;
}

// The permissions a plain file created by this process gets.
mode_t default_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

// Writes key without escaping and json_value as it is, so the caller passes a plain key and a
// value already encoded as JSON. last leaves out the comma, which JSON forbids after the final
// member.
void append_member(std::string& out, const char* key, const std::string& json_value, bool last) {
  out += "      \"";
  out += key;
  out += "\": ";
  out += json_value;
  out += last ? "\n" : ",\n";
}

}  // namespace

std::string contacts_path() { return APPLICATION_HOME + "/secure_contacts.json"; }

// All or nothing: one bad contact refuses the file. An empty list gives an empty store, not
// nullopt, and save_contacts relies on that difference to tell an empty book from an unreadable
// one.
std::optional<ContactStore> parse_contact_store(std::string_view text) {
  const auto doc = parse_watching_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto list = doc->find("contacts");
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  ContactStore store;
  for (const Json& element : *list) {
    auto contact = read_contact(element);
    if (!contact) return std::nullopt;
    store.contacts.push_back(std::move(*contact));
  }
  return store;
}

Outcome<std::string> serialize_contact_store(const ContactStore& store) {
  // Keeps non-ASCII text as it is. Invalid UTF-8 makes dump throw, which the catch below turns
  // into a failure.
  const auto quoted = [](const std::string& s) { return Json(s).dump(-1, ' ', false); };
  try {
    if (store.contacts.empty()) return Outcome<std::string>::success("{\n  \"contacts\": []\n}");
    std::string out = "{\n  \"contacts\": [\n";
    for (size_t i = 0; i < store.contacts.size(); ++i) {
      const SecureContact& c = store.contacts[i];
      out += "    {\n";
      append_member(out, "peer_id", quoted(c.peer_id.str()), false);
      append_member(out, "name", quoted(c.name), false);
      append_member(out, "ip", quoted(c.ip), false);
      append_member(out, "port", std::to_string(c.port), false);
      append_member(out, "network_id", quoted(c.network_id.str()), false);
      // Decides which member comes last: added_at without a key, key_source with one.
      const bool keyed = !c.public_key.empty();
      append_member(out, "added_at", std::to_string(c.added_at), !keyed);
      // Keyless contacts keep exactly the six keys they always had.
      if (keyed) {
        append_member(out, "public_key", quoted(c.public_key), false);
        append_member(out, "key_source", quoted(key_source_word(c.key_source)), true);
      }
      out += i + 1 < store.contacts.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n}";
    return Outcome<std::string>::success(std::move(out));
  } catch (const Json::exception& e) {
    return Outcome<std::string>::failure(e.what());
  }
}

// A missing, unreadable or malformed file all come back as an empty book, so callers can't tell
// them apart; save_contacts checks the file again for that reason.
std::vector<SecureContact> load_contacts() {
  const auto text = read_small_file(contacts_path(), kMaxFileBytes);
  if (!text) return {};
  auto store = parse_contact_store(*text);
  return store ? std::move(store->contacts) : std::vector<SecureContact>{};
}

// Serializes before touching the old file, so a contact that can't be encoded leaves the saved
// book as it was. Calls must not overlap; add_contact and remove_contact hold book_mutex around
// theirs.
Status save_contacts(const std::vector<SecureContact>& contacts) {
  const std::string path = contacts_path();
  std::error_code ignored;
  // The error is ignored because a directory that is still missing makes the write below fail and
  // be reported there.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  auto text = serialize_contact_store(ContactStore{contacts});
  if (!text) return Status::failure(text.error());

  // A file the reader could not take was read as an empty book; keep it
  // beside the new one instead of overwriting it.
  struct stat st {};
  // lstat does not follow links, so a symbolic link with a missing target still counts as
  // something to keep.
  if (::lstat(path.c_str(), &st) == 0) {
    const auto old = read_small_file(path, kMaxFileBytes);
    if (!old || !parse_contact_store(*old)) {
      // Failing here returns before the write, so the unreadable file stays in place.
      if (!set_aside_file(path)) {
        return Status::failure("Could not set aside the unreadable file " + path + ": " + std::strerror(errno));
      }
    }
  }
  remove_stale_temp_files(path);
  // Cleared so that a failure that sets no errno reads "write failed" instead of naming an older,
  // unrelated error.
  errno = 0;
  if (!write_file_atomic(path, text.value(), default_file_mode())) {
    // Copied at once, since building the message may change errno.
    const int error = errno;
    return Status::failure("Failed to write " + path + ": " +
                           (error != 0 ? std::strerror(error) : std::string("write failed")));
  }
  return Status::success(Done{});
}

}  // namespace korvane::secure_chat::contacts
