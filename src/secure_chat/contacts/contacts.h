#pragma once
// The user's address book of chat peers, kept in "secure_contacts.json".
// Every operation is a plain blocking function without any UI.
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "secure_chat/contacts/outcome.h"

namespace korvane {
class ServiceClient;
}

namespace korvane::secure_chat::contacts {

struct SecureContact {
  std::string peer_id;
  std::string name;
  std::string ip;
  uint16_t port = 0;
  std::string network_id;
  int64_t added_at = 0;
  bool operator==(const SecureContact&) const = default;
};

struct ContactStore {
  std::vector<SecureContact> contacts;
};

struct ContactView {
  SecureContact contact;
  bool online = false;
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
Outcome<SecureContact> add_contact(SecureContact contact);
Status remove_contact(std::string_view peer_id);
std::vector<ContactView> filter_contacts(const std::vector<ContactView>& views, std::string_view query);
std::string format_contact_list(const std::vector<ContactView>& views);

// Reachability. The probes of all contacts run at the same time; the result
// is the same as probing them one after another.
std::vector<ContactView> refresh_contact_status(ServiceClient& client, const std::vector<SecureContact>& contacts);
bool verify_contact_reachable(ServiceClient& client, std::string_view ip, uint16_t port);
// TCP connect to host:port within 1500 ms.
bool tcp_port_open(std::string_view host, uint16_t port);

}  // namespace korvane::secure_chat::contacts
