#pragma once
// The window's blocking work, as plain functions for background threads.
// Each takes what it needs by value and returns a plain result.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/contacts/outcome.h"
#include "secure_chat/webhub/hub_types.h"
#include "secure_chat/window/background.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {

ServiceFacts facts_of(ServiceClient& client);

// The contact book as stored; reachability is probed elsewhere.
struct ContactsLoad {
  std::vector<contacts::SecureContact> book;
  ServiceFacts facts;
  std::optional<BannerCounts> banner;  // only for a full refill with a network
};
// Reloads the book (no probes: they would hold the list back). `full` (a network change, an
// add, a remove, an import) also syncs the service first and counts the
// network's members and peers for the banner.
ContactsLoad load_contacts(GuardedClient& client, const std::optional<std::string>& network_id, bool full);

struct PickerLoad {
  std::vector<PeerEntry> peers;
  uint16_t webhub_port = 0;
};
PickerLoad load_picker(GuardedClient& client, const std::optional<std::string>& network_id);

std::vector<webhub::ChatIncoming> poll_incoming(GuardedClient& client, const PeerId& self_address);

// How the service answered a request of ours.
enum class ServiceAnswer { Answered, Unreachable, Rejected };
struct PollLoad {
  std::vector<webhub::ChatIncoming> messages;
  ServiceAnswer answer = ServiceAnswer::Unreachable;
  std::string token;  // the token the request carried
};
// The incoming poll, telling an unreachable service and a refused token
// apart from an empty queue. `resync` first syncs the client (after an
// outage: the service may be back on another port or with another token).
PollLoad poll_service(GuardedClient& client, const PeerId& self_address, bool resync);

// The host a message to this contact goes to.
std::string chat_host(GuardedClient& client, const PeerId& peer_id, const std::string& stored_ip);

// True when the contact's service took the message.
bool relay_message(GuardedClient& client, const OutgoingMessage& m);

enum class RelayOutcome { Delivered, Failed, ServiceUnreachable };
// A relay whose failure is blamed on the right party: the own service when
// it does not answer (with our token), the contact's paths otherwise.
RelayOutcome relay_with_cause(GuardedClient& client, const OutgoingMessage& m, bool find_host);

// The own card as a PNG: its path, or the message to show.
Outcome<std::string> generate_own_card(GuardedClient& client, const std::optional<std::string>& network_id,
                                       const std::string& typed_name, const std::string& key = {});

// Everything the window needs at start, read once before it is built.
struct StartFacts {
  ServiceFacts facts;
  std::vector<std::pair<std::string, std::string>> networks;
  std::string token, webhub_host;
  uint16_t webhub_port = 0;
  bool local_webhub_reachable = false;
  bool hub_answers = false;  // the service answered the hub ping
  std::string offline_hint;
};
StartFacts read_start_facts(ServiceClient& client);
// The same facts after the service refused the token `rejected`.
StartFacts rediscover_service(GuardedClient& client, const std::string& rejected);

}  // namespace korvane::secure_chat::window
