#pragma once
// Everything the chat window decides, without widgets: what each label, list
// and selector shows, which contact is selected, what a timer tick does, and
// what happens to a message on its way out. The GTK layer only renders this.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/crypto/keys.h"
#include "secure_chat/state/discovery.h"
#include "secure_chat/state/session.h"
#include "secure_chat/webhub/hub_types.h"

namespace korvane::secure_chat::window {

using contacts::ContactView;
using state::PeerEntry;

inline constexpr int kTimerMs = 500;
inline constexpr uint32_t kPollEveryTicks = 4;     // 2 s
inline constexpr uint32_t kStatusEveryTicks = 20;  // 10 s
inline constexpr uint16_t kFallbackHubPorts[] = {9994, 9993};
// The longest message the user can send, in UTF-8 bytes: chat is text for people.
inline constexpr size_t kMaxMessageBytes = size_t{64} * 1024;
// How long a message waits for an unreachable service before it fails.
inline constexpr int64_t kSendWaitLimitMs = int64_t{10} * 60 * 1000;
inline constexpr char kWaitingForServiceNotice[] =
    "Waiting for the Korvane service \u2014 the message above goes out when the service is back";
inline constexpr char kServiceUnreachableNotice[] =
    "Message not delivered \u2014 the Korvane service on this computer could not be reached";
inline constexpr char kDeliveryFailureNotice[] =
    "Message not delivered \u2014 check contact IP:port, webhub bind, and install-secure-chat-deps.sh on both machines";

// An own line's delivery, in the words its line shows (and screen readers read).
inline constexpr char kSendingWords[] = "sending";
inline constexpr char kDeliveredWords[] = "delivered";
inline constexpr char kRelayedWords[] = "queued at the contact's service";
inline constexpr char kNotDeliveredWords[] = "not delivered";
inline constexpr char kWaitingWords[] = "waiting for the service";

// What the window knows of its service, copied from the client after each refresh.
struct ServiceFacts {
  bool connected = false;
  bool has_token = false;
  PeerId self_address;
  std::string display_name;
  uint16_t webhub_port = 0;
  bool operator==(const ServiceFacts&) const = default;
};

struct BannerCounts {
  size_t members = 0;
  size_t vl1_peers = 0;
  bool operator==(const BannerCounts&) const = default;
};

// A message handed to the hub worker whose direct send has not reported yet.
struct OutgoingMessage {
  uint64_t id = 0;
  NetworkId network_id;
  PeerId peer_id;
  std::string host;
  PeerId sender_id;
  std::string sender_name, text;
  std::vector<uint16_t> ports;
  int64_t composed_ms = 0;  // when the user sent it; bounds its wait for the service
  // What goes out as the message body: sealed for a keyed contact, else the
  // text. Made once, so the relay fallback resends the very same body.
  std::string body = {};
  // The ID of its own line in the thread, which shows its delivery state.
  std::string line_id = {};
  bool operator==(const OutgoingMessage&) const = default;
};

struct ComboContent {
  std::vector<std::string> items;
  int selected = 0;
  bool operator==(const ComboContent&) const = default;
};

// What filing one line changed on screen.
struct LineAdded {
  bool shown = false;            // it belongs to the thread on screen
  std::string shown_text;        // when shown: its text, to append to the view
  size_t trimmed = 0;            // lines dropped from the top of its thread (the view's oldest lines are gone)
  bool networks_marked = false;  // a network's unread mark changed: network_combo_content
  bool contacts_marked = false;  // a listed contact's unread mark changed: refill_contacts_filtered
  bool operator==(const LineAdded&) const = default;
};

struct TickPlan {
  bool poll = false;
  bool status_refresh = false;
  bool operator==(const TickPlan&) const = default;
};

// What the window last learnt about its own service.
enum class ServiceLink {
  Online,         // answering with our token
  Unreachable,    // not answering at all
  Rediscovering,  // refused our token; looking for the new one
};

struct WindowState {
  std::vector<std::pair<std::string, std::string>> networks;
  std::vector<ContactView> contacts;
  std::vector<PeerEntry> add_peers;
  std::string search;
  std::optional<PeerId> selected_peer;
  state::SessionState session;
  int32_t selected_network = -1;
  uint32_t status_ticks = 0;
  uint32_t poll_ticks = 0;
  bool local_webhub_reachable = false;
  bool hub_available = false;
  ServiceFacts facts;
  std::optional<BannerCounts> banner;  // counts for the selected network, once loaded
  std::map<uint64_t, OutgoingMessage> unconfirmed;
  uint64_t next_message_id = 1;
  ServiceLink link = ServiceLink::Online;
  // Messages sent while the service could not be reached, oldest first.
  std::vector<OutgoingMessage> waiting;
  // Makes own lines' IDs unique across sessions (they are kept on disk).
  std::string line_tag;
  // The window has the keyboard focus: only then does the thread on screen
  // count as read.
  bool focused = true;

  // Each contact's search key, lower-cased once when the contacts change
  // (set_contacts); while it is out of step with `contacts` the keys are
  // made on each search instead.
  std::vector<contacts::SearchKey> search_keys;

  // The selected network's ID as the service gave it, and as a thread key part.
  std::optional<std::string> selected_network_id() const;
  std::optional<NetworkId> selected_network_key() const;
  std::optional<ContactView> selected_contact() const;
  std::vector<ContactView> filtered_contacts() const;
  // Positions in `contacts` of those the search keeps, in list order.
  std::vector<size_t> filtered_indices() const;
  void set_contacts(std::vector<ContactView> views);
};

// Texts.
inline constexpr char kRediscoveringStatus[] =
    "Korvane rediscovering \u2014 the service refused the auth token; looking for its new one";
std::string core_status_text(const WindowState& s);
std::string network_banner_text(const WindowState& s);
std::string selected_label_text(const WindowState& s);
std::string thread_header_text(const WindowState& s);
std::string thread_view_text(const WindowState& s);
std::string contact_list_text(const WindowState& s);
std::string contact_item_text(const ContactView& c);
// The contact selector's item, with the unread mark of its thread on the selected network.
std::string contact_item_text(const WindowState& s, const ContactView& c);
std::string peer_item_text(const PeerEntry& p);
bool send_enabled(const WindowState& s);
// The line under the own card's code: the key's fingerprint to compare by
// eye, or why there is none.
std::string own_key_text(const std::optional<crypto::PublicKey>& key);
// The selected contact's details line: the fingerprint of its stored key,
// for the two people to compare with what the other's My QR shows, or that
// it has none (empty without a selection).
std::string contact_key_text(const WindowState& s);

// Selectors. Each returns the items to show and the index to select.
// The network selector: each network's label with its unread mark.
ComboContent network_combo_content(const WindowState& s);
// The selected network stays selected by its ID wherever it moves; when it
// has left, the first is selected.
ComboContent apply_networks(WindowState& s, std::vector<std::pair<std::string, std::string>> networks);
// The contacts the search keeps (positions in `contacts`) and the one to
// select among them: the selected contact when it is still listed, else the
// first; none when none is listed. Its thread is then marked seen.
struct ListedContacts {
  std::vector<size_t> indices;
  int selected = 0;
};
ListedContacts select_listed(WindowState& s);
// select_listed, as the contact selector's items.
ComboContent refill_contacts_filtered(WindowState& s);
void select_contact_at(WindowState& s, int index);
inline constexpr char kNoPeersEntry[] = "No VL1 peers available";
ComboContent apply_picker(WindowState& s, std::vector<PeerEntry> peers);
// Threads of every network are kept; the one now shown loses its unread mark.
void select_network(WindowState& s, int index);
// The window gained or lost the keyboard focus; gaining it reads the thread on screen.
void set_focused(WindowState& s, bool focused);
// Unread lines over every thread, and the main window's title carrying them.
size_t unread_total(const WindowState& s);
std::string window_title(size_t unread);

TickPlan tick(WindowState& s);

// Sending. The composed text, trimmed, becomes an own line in the contact's
// thread and a message to deliver; nothing when it is blank or no network or
// contact is selected.
std::vector<uint16_t> send_ports(uint16_t contact_port);
std::optional<OutgoingMessage> begin_send(WindowState& s, std::string_view composed, int64_t now_ms);
// False when the composed text, trimmed, is longer than kMaxMessageBytes.
bool message_fits(std::string_view composed);
// A message that can't go out until the service answers again: it waits,
// and its thread says so.
void hold_for_service(WindowState& s, OutgoingMessage m, int64_t now_ms);
// Messages waiting longer than `limit_ms`, each given up with a notice in its thread.
std::vector<OutgoingMessage> expire_waiting(WindowState& s, int64_t now_ms, int64_t limit_ms);
// Every waiting message, to send now that the service is back.
std::vector<OutgoingMessage> take_waiting(WindowState& s);
// A direct send's result: the very message to relay when it failed.
std::optional<OutgoingMessage> take_delivery_result(WindowState& s, const webhub::HubEvent::Delivered& d);
// A relay that failed leaves the notice in that contact's thread.
void note_relay_failed(WindowState& s, const OutgoingMessage& m, int64_t now_ms);
LineAdded add_relay_failure(WindowState& s, const OutgoingMessage& m, int64_t now_ms);
inline constexpr char kNotSealedNotice[] =
    "Message not sent \u2014 it could not be encrypted for this contact (this computer's chat key is missing)";
// A notice of the window's own in the thread of `m`'s contact.
LineAdded add_line_notice(WindowState& s, const OutgoingMessage& m, std::string_view text, int64_t now_ms);
// Files an incoming message in the thread of its network (the selected one
// when it names none) and sender; nothing is dropped for being elsewhere. A
// sender saved as a contact is shown under the contact's name, any other under
// the name it sent, marked as not a contact.
// `trust` is the line's worth in words (empty: not marked).
// `message_id` is the verified line's own ID (empty when it has none).
LineAdded file_chat_message(WindowState& s, const webhub::ChatIncoming& m, std::string_view trust = {},
                            std::string_view message_id = {});
// The thread file_chat_message files `m` in.
state::ThreadKey incoming_thread(const WindowState& s, const webhub::ChatIncoming& m);
inline constexpr char kSealedKeyMissingNotice[] =
    "A sealed message arrived that can't be read: this computer's chat key is missing";
// A notice of the window's own, marked by `trust`, in the thread of the
// sender of `m` (filed as file_chat_message files it): a sealed message that
// can't be opened says so there, and never reads as the sender's words.
LineAdded add_sender_notice(WindowState& s, const webhub::ChatIncoming& m, std::string_view text,
                            std::string_view trust);
// The stored key of a saved contact; nothing for a keyless contact, a stored
// key that does not read, or a peer that is not a contact.
std::optional<crypto::PublicKey> contact_key(const WindowState& s, const PeerId& peer_id);
// file_chat_message; true when it landed in the thread on screen.
bool ingest_chat_message(WindowState& s, const webhub::ChatIncoming& m);
// True when `peer_id` is the contact whose thread is on screen (on whichever network).
bool shows_thread_of(const WindowState& s, const PeerId& peer_id);
bool shows_thread_of(const WindowState& s, const NetworkId& network_id, const PeerId& peer_id);

}  // namespace korvane::secure_chat::window
