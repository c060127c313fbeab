// Normalising, validating, adding, removing, searching and listing contacts.
#include <algorithm>
#include <mutex>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/crypto/keys.h"
#include "secure_chat/state/chat_text.h"
#include "util/text.h"

namespace korvane::secure_chat::contacts {

namespace {

// Adding and removing read the whole book and write it back. Two at once (an
// import on its own thread beside an add or a remove on the UI thread) would
// drop one's change, or one save would delete the other's temporary file.
std::mutex& book_mutex() {
  // Created on first use, which C++ makes safe even when two threads arrive together.
  static std::mutex mutex;
  return mutex;
}

// A peer ID as given by a card or a caller: surrounding blanks are no part of it.
PeerId trimmed(const PeerId& peer_id) { return PeerId(trim_text(peer_id.str())); }

}  // namespace

// Lowercases as well as trims, unlike trimmed(): " ABCDE12345 " becomes "abcde12345".
std::string normalize_peer_id(std::string_view text) { return lower_text(trim_text(text)); }

// kNoAddress is refused explicitly, whatever its form, because it stands for having no address.
bool valid_ipv4(std::string_view text) {
  const std::string trimmed = trim_text(text);
  if (trimmed.empty() || trimmed == kNoAddress) return false;
  return is_ipv4_literal(trimmed);
}

// Reports the first problem only, in the order name, peer ID, address, port, key. It judges
// trimmed copies and changes nothing, so add_contact normalises the contact itself before storing
// it. A key is optional, but one that is given must be readable.
Status validate_contact(const SecureContact& contact) {
  if (trim_text(contact.name).empty()) return Status::failure("Name is required");
  if (normalize_peer_id(contact.peer_id.str()).size() != 10) return Status::failure("Peer ID must be 10 characters");
  if (!valid_ipv4(contact.ip)) return Status::failure("Valid IPv4 address is required");
  if (contact.port == 0) return Status::failure("Port must be between 1 and 65535");
  if (!contact.public_key.empty()) {
    const auto key = crypto::read_public_key(contact.public_key);
    if (const auto* error = std::get_if<crypto::KeyError>(&key)) {
      return Status::failure("Invalid public key: " + crypto::key_error_text(*error));
    }
  }
  return Status::success(Done{});
}

// Adds a contact or replaces the one with the same peer ID. Normalising comes before validation so
// that the checked texts are the stored ones, and the returned contact is what was saved,
// including a key taken over from the old entry.
Outcome<SecureContact> add_contact(SecureContact contact) {
  contact.peer_id = normalize_peer_id(contact.peer_id.str());
  contact.name = trim_text(contact.name);
  contact.ip = address_host(contact.ip);
  if (auto valid = validate_contact(contact); !valid) return Outcome<SecureContact>::failure(valid.error());

  // Held from load to save; taking it after the load would let another change slip in between and
  // be lost.
  const std::lock_guard lock(book_mutex());
  std::vector<SecureContact> list = load_contacts();
  // Adding a known peer again without a key keeps the stored key and its source, while a contact
  // that brings a key replaces both.
  if (contact.public_key.empty()) {
    if (auto stored = find_contact(list, contact.peer_id); stored && !stored->public_key.empty()) {
      contact.public_key = stored->public_key;
      contact.key_source = stored->key_source;
    }
  }
  if (contact.public_key.empty()) contact.key_source = KeySource::None;
  std::erase_if(list, [&](const SecureContact& c) { return c.peer_id == contact.peer_id; });
  list.push_back(contact);
  // The new contact was appended last, so among names equal but for case, the stable sort puts it
  // after the older ones.
  std::stable_sort(list.begin(), list.end(), [](const SecureContact& a, const SecureContact& b) {
    return lower_text(a.name) < lower_text(b.name);
  });
  if (auto saved = save_contacts(list); !saved) return Outcome<SecureContact>::failure(saved.error());
  return Outcome<SecureContact>::success(std::move(contact));
}

// read_contact matches these words when loading, so a changed word must change there too. "none"
// has no match there and falls back to KeySource::None.
std::string key_source_word(KeySource source) {
  switch (source) {
    case KeySource::Scanned:
      return "scanned";
    case KeySource::Pasted:
      return "pasted";
    case KeySource::None:
      break;
  }
  return "none";
}

// Returns a copy of the first match, so the result stays valid when the list is changed
// afterwards.
std::optional<SecureContact> find_contact(const std::vector<SecureContact>& stored, const PeerId& peer_id) {
  const PeerId wanted = trimmed(peer_id);
  for (const SecureContact& c : stored) {
    if (c.peer_id == wanted) return c;
  }
  return std::nullopt;
}

// Only classifies the card and changes nothing. KeyKept fits add_contact, which keeps the stored
// key when the new contact has none.
KeyImport decide_key_import(const std::vector<SecureContact>& stored, const SecureContact& card) {
  const auto old = find_contact(stored, card.peer_id);
  if (!old) return KeyImport::NewContact;
  const bool had = !old->public_key.empty();
  const bool has = !card.public_key.empty();
  if (!had && !has) return KeyImport::NoKeys;
  if (!had) return KeyImport::LearnKey;
  if (!has) return KeyImport::KeyKept;
  // Both went through the canonical encoding, so equal keys have equal texts.
  return old->public_key == card.public_key ? KeyImport::SameKey : KeyImport::KeyChanged;
}

Status remove_contact(const PeerId& peer_id) {
  const PeerId wanted = trimmed(peer_id);
  const std::lock_guard lock(book_mutex());
  std::vector<SecureContact> list = load_contacts();
  // With no match nothing is written. An unreadable file loads as an empty book, so it also ends
  // here, untouched.
  if (std::erase_if(list, [&](const SecureContact& c) { return c.peer_id == wanted; }) == 0) {
    return Status::failure("Contact not found");
  }
  return save_contacts(list);
}

SearchKey search_key(const ContactView& view) {
  const SecureContact& c = view.contact;
  SearchKey key;
  key.online = view.online;
  size_t field = 0;
  for (const std::string& text :
       {lower_text(c.name), c.peer_id.str(), lower_text(c.ip), c.ip + ":" + std::to_string(c.port)}) {
    key.text += text;
    key.ends[field++] = key.text.size();
  }
  return key;
}

// The key's name and address are lower case, so a query must pass through here before key_matches.
std::string search_query(std::string_view query) { return lower_text(trim_text(query)); }

// With "annabcdefghij…" and ends starting 3, 13, the query "na" is found at 2 but would reach 4,
// past the name's end, so the search goes on from 3.
bool key_matches(const SearchKey& key, std::string_view query) {
  if (query.empty()) return true;
  // One search over the joined fields; a hit across a field's end is no hit.
  for (size_t at = key.text.find(query); at != std::string::npos; at = key.text.find(query, at + 1)) {
    size_t start = 0;
    for (const size_t end : key.ends) {
      if (at < end) {
        if (at >= start && at + query.size() <= end) return true;
        break;
      }
      start = end;
    }
  }
  // Status words must be typed whole; "onl" matches no status.
  if (key.online) return query == "online" || query == "reachable";
  return query == "offline" || query == "unreachable";
}

// Keeps the order of views; a blank query returns them all.
std::vector<ContactView> filter_contacts(const std::vector<ContactView>& views, std::string_view query) {
  const std::string q = search_query(query);
  if (q.empty()) return views;
  std::vector<ContactView> out;
  std::copy_if(views.begin(), views.end(), std::back_inserter(out),
               [&](const ContactView& v) { return key_matches(search_key(v), q); });
  return out;
}

std::string reach_symbol(const ContactView& v) {
  // Tested first because online says nothing until a probe has finished; reach_label uses the same
  // order.
  if (!v.probed) return "\u25CC";
  return v.online ? "\u25CF" : "\u25CB";
}

std::string reach_label(const ContactView& v) {
  if (!v.probed) return "Checking\u2026";
  return v.online ? "Online" : "Offline";
}

std::string format_contact_list(const std::vector<ContactView>& views) {
  if (views.empty()) return "No saved contacts \u2014 use Add Contact or Scan QR";
  std::string out;
  for (const ContactView& v : views) out += contact_list_entry(v) + "\n";
  return out;
}

// Two lines without a final newline, which format_contact_list adds: symbol, name and ID, then the
// indented address, port and label.
std::string contact_list_entry(const ContactView& v) {
  const SecureContact& c = v.contact;
  return reach_symbol(v) + " " + c.name + " (" + c.peer_id.str() + ")\n  " + c.ip + ":" + std::to_string(c.port) +
         " \u00B7 " + reach_label(v);
}

}  // namespace korvane::secure_chat::contacts
