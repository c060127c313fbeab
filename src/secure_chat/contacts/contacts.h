#pragma once
// The user's address book of chat peers, kept in "secure_contacts.json".
// Every operation is a plain blocking function without any UI.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "secure_chat/contacts/outcome.h"
#include "util/ids.h"

namespace korvane {
class ServiceClient;
}

namespace korvane::secure_chat::contacts {

// How a contact's public key was learnt.
enum class KeySource { None, Scanned, Pasted };

struct SecureContact {
  PeerId peer_id;
  std::string name;
  std::string ip;
  uint16_t port = 0;
  NetworkId network_id;
  int64_t added_at = 0;
  // The contact's Ed25519 public key, unpadded base64url; empty: none known,
  // and messages to the contact go out plain.
  std::string public_key = {};
  KeySource key_source = KeySource::None;
  bool operator==(const SecureContact&) const = default;
};

// "none", "scanned", "pasted": the file's words.
std::string key_source_word(KeySource source);

// What importing a card for a peer means for the key on record.
enum class KeyImport {
  NewContact,  // the peer is not stored yet
  NoKeys,      // neither the stored contact nor the card has a key
  SameKey,     // same key as stored: an ordinary update
  LearnKey,    // the stored contact had no key: the card's key is learnt
  KeyKept,     // the card has no key: the stored key stays (never dropped silently)
  KeyChanged,  // a different key: the user must confirm before anything is stored
};
KeyImport decide_key_import(const std::vector<SecureContact>& stored, const SecureContact& card);
// The stored entry for a peer, if any.
std::optional<SecureContact> find_contact(const std::vector<SecureContact>& stored, const PeerId& peer_id);

struct ContactStore {
  std::vector<SecureContact> contacts;
};

struct ContactView {
  SecureContact contact;
  bool online = false;
  bool probed = true;  // false while its reachability is not known yet
  bool operator==(const ContactView&) const = default;
};

// The file and its text form.
std::string contacts_path();
// The stored contacts; empty when the file is missing, unreadable or invalid.
std::vector<SecureContact> load_contacts();
// Sets an invalid file aside before replacing it; writes through a temporary file.
Status save_contacts(const std::vector<SecureContact>& contacts);
// Strict reading of the file's text: nothing when any rule is broken.
std::optional<ContactStore> parse_contact_store(std::string_view text);
// Pretty form, keys in declared order; a message when a text is not valid UTF-8.
Outcome<std::string> serialize_contact_store(const ContactStore& store);

// Rules.
std::string normalize_peer_id(std::string_view text);
bool valid_ipv4(std::string_view text);
Status validate_contact(const SecureContact& contact);
// A contact without a key that replaces a stored one with a key keeps that
// key: only a confirmed key change (see decide_key_import) replaces a key.
Outcome<SecureContact> add_contact(SecureContact contact);
Status remove_contact(const PeerId& peer_id);
std::vector<ContactView> filter_contacts(const std::vector<ContactView>& views, std::string_view query);
// What a search looks at in one contact, lower-cased once: name, peer ID, IP
// and "IP:port", joined, with where each ends.
struct SearchKey {
  std::string text;
  std::array<size_t, 4> ends{};
  bool online = false;
};
SearchKey search_key(const ContactView& view);
// The search box's text as keys are matched against it.
std::string search_query(std::string_view query);
// filter_contacts' test for one contact; `query` as search_query gives it.
bool key_matches(const SearchKey& key, std::string_view query);
std::string format_contact_list(const std::vector<ContactView>& views);
// One contact's two lines in the list, without the final line break.
std::string contact_list_entry(const ContactView& v);
// A contact's reachability as the list shows it: a symbol and a word, with a
// third form for a contact not probed yet.
std::string reach_symbol(const ContactView& v);
std::string reach_label(const ContactView& v);

// Reachability. The probes of all contacts run at the same time; the result
// is the same as probing them one after another.
std::vector<ContactView> refresh_contact_status(ServiceClient& client, const std::vector<SecureContact>& contacts);
bool verify_contact_reachable(ServiceClient& client, std::string_view ip, uint16_t port);
// TCP connect to host:port within 1500 ms.
bool tcp_port_open(std::string_view host, uint16_t port);

}  // namespace korvane::secure_chat::contacts
