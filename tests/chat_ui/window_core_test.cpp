// The chat window's decisions without a display: texts, selection, the timer's
// cadence and the fate of a message on its way out.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "secure_chat/window/background.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/crypto/identity.h"
#include "secure_chat/window/contact_rows.h"
#include "secure_chat/window/history_view.h"
#include "secure_chat/window/window_state.h"
#include "util/text.h"

namespace korvane::secure_chat::window {
namespace {

using webhub::ChatIncoming;
using webhub::HubEvent;

// Drives the chat window's logic with no display: a plain WindowState goes through free functions,
// and the returned texts, row edits, threads and flags are compared exactly. Many tests start from
// window_with_contacts(), change a field or two, then call what a user action or a hub event leads
// to, such as select_contact_at, begin_send or file_chat_message. The session inside the state
// holds the threads, and the text functions read them back. refill_contacts_filtered both returns
// the contact list and settles selected_peer, so it has to run after the contacts or the search
// text are replaced. Message times are passed in by the caller, which keeps expected lines fixed.
ContactView contact(const std::string& id, const std::string& name, const std::string& ip, bool online,
                    uint16_t port = 9994) {
  return ContactView{{id, name, ip, port, "net1", 1}, online};
}

// A window with a network, two contacts (the first selected) and a connected service.
WindowState window_with_contacts() {
  WindowState s;
  // The first network becomes the selected one, so the window stands on net1. Its ID and label
  // differ on purpose: texts meant for the user read "net1 (Home)" where the label is used, while
  // threads are found by "net1".
  apply_networks(s, {{"net1", "net1 (Home)"}, {"net2", "net2"}});
  s.contacts = {contact("aaaa000001", "Alice", "10.0.0.2", true), contact("bbbb000002", "Bob", "10.0.0.3", false)};
  s.facts = ServiceFacts{true, true, "selfnode01", "selfnode01", 9994};
  s.hub_available = true;
  // This also selects the first row, Alice. Without it selected_peer would stay empty, and the
  // header, thread and sending tests would find no contact to work on.
  refill_contacts_filtered(s);
  return s;
}

TEST(ChatWindowTexts, StatusLineNamesServiceNetworkContactsTokenAndHub) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything: a case can
    // change only the state it is handed.
    void (*change)(WindowState&);
    std::string expected;
  };
  const std::string head =
      "Korvane online: selfnode01 \u00b7 net1 \u00b7 2 saved contact(s) \u00b7 auth token OK \u00b7 ";
  // The fixture has the hub available but not connected, which is why "hub starting" changes
  // nothing and "hub connected" sets one flag. The offline case replaces the whole line, not just
  // its end, and the last case shows that missing parts get a dash or words of their own instead
  // of being left out.
  const Case cases[] = {
      {"hub connected", [](WindowState& s) { s.session.webhub_connected = true; }, head + "WebHub connected"},
      {"hub starting", [](WindowState&) {}, head + "WebHub available \u2014 reconnecting"},
      {"relay, local hub up",
       [](WindowState& s) {
         s.hub_available = false;
         s.local_webhub_reachable = true;
       },
       head + "Relay-only mode \u2014 local WebHub reachable"},
      {"relay, no local hub", [](WindowState& s) { s.hub_available = false; },
       head + "Relay-only mode \u2014 local WebHub unavailable"},
      {"offline", [](WindowState& s) { s.facts.connected = false; },
       "Korvane offline \u2014 start the korvane service"},
      {"no self, no network, no token",
       [](WindowState& s) {
         s.facts.self_address = PeerId();
         s.facts.has_token = false;
         s.selected_network = -1;
       },
       "Korvane online: \u2014 \u00b7 no network \u00b7 2 saved contact(s) \u00b7 auth token missing \u00b7 WebHub available "
       "\u2014 reconnecting"},
  };
  for (const auto& c : cases) {
    // A new window for each case, since the changes are not undone and would add up from one row
    // to the next.
    WindowState s = window_with_contacts();
    c.change(s);
    EXPECT_EQ(core_status_text(s), c.expected) << c.what;
  }
}

TEST(ChatWindowTexts, WindowStatesFromNoNetworkToAContact) {
  WindowState s;
  apply_networks(s, {});
  EXPECT_EQ(network_banner_text(s), "No network \u2014 join one from the tray menu");
  EXPECT_EQ(thread_header_text(s), "Join a network to start secure chat");
  EXPECT_EQ(thread_view_text(s), "Choose a contact from your saved list");
  EXPECT_EQ(selected_label_text(s), "");
  EXPECT_FALSE(send_enabled(s));

  apply_networks(s, {{"net1", "net1"}});
  s.banner = BannerCounts{3, 2};
  EXPECT_EQ(network_banner_text(s), "Network: net1 \u00b7 3 member(s) \u00b7 2 VL1 peer(s) for Add Contact picker");
  EXPECT_EQ(thread_header_text(s), "Select a saved contact on net1");
  // A selected network alone does not enable sending; a contact has to be selected as well, as the
  // last step of this test shows.
  EXPECT_FALSE(send_enabled(s));

  s = window_with_contacts();
  EXPECT_EQ(thread_header_text(s), "Alice (aaaa000001) \u00b7 10.0.0.2:9994 \u00b7 Online \u00b7 not encrypted");
  EXPECT_EQ(selected_label_text(s), "Selected: Alice \u00b7 10.0.0.2:9994 \u00b7 Online");
  EXPECT_EQ(thread_view_text(s), "No messages yet \u2014 start the conversation");
  EXPECT_TRUE(send_enabled(s));
}

// The header and the details line say a conversation is sealed only when
// the contact's stored key reads as a key; the details line shows that key's
// fingerprint, the one the contact's own My QR shows.
TEST(ChatWindowTexts, ThreadHeaderAndDetailsLineSayWhetherTheContactHasAKey) {
  // A fixed 32-byte seed gives the same key on every run. The expected fingerprint is worked out
  // from that key, so the test does not depend on how a fingerprint is written.
  const auto identity = crypto::Identity::from_seed(std::string(32, 'k'));
  const std::string key = crypto::encode_key(identity->public_key());
  const std::string print = crypto::fingerprint(identity->public_key());
  const std::string keyless = "No key for Alice \u2014 messages to and from Alice are not encrypted";
  // The last row is the telling one: the key text is not empty and its source is Pasted, yet the
  // contact counts as keyless, because the text has to decode as a key. The source only adds
  // words, and only for a scanned card.
  const struct {
    std::string key;
    contacts::KeySource source;
    std::string words;
    std::string details;
  } cases[] = {
      {key, contacts::KeySource::Scanned, "end-to-end encrypted, key from a scanned card",
       "Key fingerprint of Alice: " + print},
      {key, contacts::KeySource::Pasted, "end-to-end encrypted", "Key fingerprint of Alice: " + print},
      {"", contacts::KeySource::None, "not encrypted", keyless},
      {"not-a-key", contacts::KeySource::Pasted, "not encrypted", keyless},
  };
  for (const auto& c : cases) {
    WindowState s = window_with_contacts();
    s.contacts[0].contact.public_key = c.key;
    s.contacts[0].contact.key_source = c.source;
    EXPECT_EQ(thread_header_text(s), "Alice (aaaa000001) \u00b7 10.0.0.2:9994 \u00b7 Online \u00b7 " + c.words);
    EXPECT_EQ(contact_key_text(s), c.details);
    EXPECT_EQ(own_key_text(identity->public_key()), "Key fingerprint: " + print);
  }
  // Another contact selected: its own key, not the last one shown.
  WindowState s = window_with_contacts();
  s.contacts[0].contact.public_key = key;
  select_contact_at(s, 1);
  EXPECT_EQ(contact_key_text(s), "No key for Bob \u2014 messages to and from Bob are not encrypted");
  // The selection is dropped together with the contacts and the list is refilled, so no contact
  // can be picked again. With nobody selected the details line is empty; it does not fall back to
  // a "No key for" sentence without a name.
  s.selected_peer.reset();
  s.contacts.clear();
  refill_contacts_filtered(s);
  EXPECT_EQ(contact_key_text(s), "");
}

TEST(ChatWindowTexts, SelectorItemsShowPeerAndCardTextCleaned) {
  EXPECT_EQ(contact_item_text(contact("a", "Alice", "10.0.0.2", true)), "\u25cf Alice \u00b7 10.0.0.2:9994");
  EXPECT_EQ(contact_item_text(contact("a", "Bob", "10.0.0.3", false, 7)), "\u25cb Bob \u00b7 10.0.0.3:7");
  ContactView unknown = contact("a", "Cy", "10.0.0.4", false);
  // Not yet probed is a third state beside online and offline. The contact has online set to false
  // here, but the dotted circle wins over the hollow one, so an unknown contact is not reported as
  // offline.
  unknown.probed = false;
  EXPECT_EQ(contact_item_text(unknown), "\u25cc Cy \u00b7 10.0.0.4:9994");
  // The explicit length matters: built from the bare literal, the string would end at the first
  // NUL. Eight bytes are the seven written characters plus the terminator, which gives two
  // replacement characters in the result.
  EXPECT_EQ(contact_item_text(contact("a", "Bob", std::string("10.0\0.3", 8), false)),
            "\u25cb Bob \u00b7 10.0\uFFFD.3\uFFFD:9994");  // the literal's own NUL too
  EXPECT_EQ(contact_item_text(contact("a", std::string("B\0b", 3), "10.0.0.3", false)),
            "\u25cb B\uFFFDb \u00b7 10.0.0.3:9994");
  // Two unwanted characters go in and one U+FFFD comes out: the direction override is dropped,
  // while the line break is replaced so that the name stays on one line.
  EXPECT_EQ(contact_item_text(contact("a", "Bob\u202E\nEve", "10.0.0.3", false)),
            "\u25cb Bob\uFFFDEve \u00b7 10.0.0.3:9994");
  // A long name is cut to 64 characters and an ellipsis, so the address behind it still shows.
  EXPECT_EQ(contact_item_text(contact("a", std::string(2000, 'W'), "10.0.0.3", false)),
            "\u25cb " + std::string(64, 'W') + "\u2026 \u00b7 10.0.0.3:9994");
  EXPECT_EQ(peer_item_text({"e60c4a7d21", "127.0.0.2"}), "e60c4a7d21 \u00b7 127.0.0.2");
  EXPECT_EQ(peer_item_text({"e60c4a7d21", std::string("1\0", 2)}), "e60c4a7d21 \u00b7 1\uFFFD");
  // The invalid byte becomes U+FFFD and the direction mark goes. The dash in place of an address
  // is ordinary text and passes unchanged.
  EXPECT_EQ(peer_item_text({"e60c\xff\u2066", "\u2014"}), "e60c\uFFFD \u00b7 \u2014");
}

TEST(ChatWindowSelection, NetworkPlaceholderLeavesNothingSelected) {
  WindowState s;
  // The selector points at row 0, because it has to show its placeholder, while the state holds
  // -1. Keeping the two apart stops the placeholder row from being read as the first network.
  EXPECT_EQ(apply_networks(s, {}), (ComboContent{{"No networks joined"}, 0}));
  EXPECT_EQ(s.selected_network, -1);
  EXPECT_EQ(s.selected_network_id(), std::nullopt);
  EXPECT_EQ(apply_networks(s, {{"n1", "One"}, {"n2", "Two"}}), (ComboContent{{"One", "Two"}, 0}));
  EXPECT_EQ(s.selected_network_id(), "n1");
  select_network(s, 5);  // out of range counts as none
  EXPECT_EQ(s.selected_network_id(), std::nullopt);
}

TEST(ChatWindowSelection, SearchKeepsTheSelectedContactWhileItIsListed) {
  WindowState s = window_with_contacts();
  select_contact_at(s, 1);
  EXPECT_EQ(s.selected_peer, "bbbb000002");

  s.search = "offline";
  // Bob moves from row 1 to row 0 and remains selected, because the selection is kept as a peer ID
  // and the row number is worked out anew on each refill.
  EXPECT_EQ(refill_contacts_filtered(s), (ComboContent{{"\u25cb Bob \u00b7 10.0.0.3:9994"}, 0}));
  EXPECT_EQ(s.selected_peer, "bbbb000002");

  s.search = "";
  EXPECT_EQ(refill_contacts_filtered(s).selected, 1);  // still Bob
  EXPECT_EQ(s.selected_peer, "bbbb000002");

  s.search = "online";
  // "online" is not contained in "offline", so this search leaves only Alice. The selection then
  // falls to the first listed contact rather than staying on one the user can't see.
  refill_contacts_filtered(s);
  EXPECT_EQ(s.selected_peer, "aaaa000001");  // Bob is not listed: the first one

  s.search = "zzz";
  EXPECT_EQ(refill_contacts_filtered(s), (ComboContent{{"No matches"}, 0}));
  // With no row left to fall back on, the selection is emptied. It does not come back from the
  // placeholder either, although that sits at row 0 like a real contact would.
  EXPECT_EQ(s.selected_peer, std::nullopt);
  select_contact_at(s, 0);  // the placeholder
  EXPECT_EQ(s.selected_peer, std::nullopt);

  s.contacts.clear();
  s.search = "";
  // An empty book and a search without hits have different placeholders; the search text is
  // cleared first so that this one is about the book.
  EXPECT_EQ(refill_contacts_filtered(s), (ComboContent{{"No saved contacts"}, 0}));
}

}  // namespace

// Found by the test framework's printer, next to the type.
void PrintTo(const RowEdit& e, std::ostream* out) { *out << "RIC"[static_cast<int>(e.kind)] << e.at; }

namespace {

// Rows named by one letter each; a letter followed by a digit carries other text.
ContactRows rows_of(const std::string& layout) {
  // Builds the rows from a short layout. "abc2d" gives four rows with the keys a, b, c and d,
  // where c has the texts "c\n  list2" and "c item2". The digit never enters the key, so rows from
  // "c" and "c2" count as the same row with a changed text.
  ContactRows r;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A digit was already used up by the letter in front of it, so it makes no row. One at the
    // very start of a layout would be lost, since no letter precedes it.
    if (std::isdigit(static_cast<unsigned char>(layout[i]))) continue;
    const std::string version = i + 1 < layout.size() && std::isdigit(static_cast<unsigned char>(layout[i + 1]))
                                    ? std::string(1, layout[i + 1])
                                    : "";
    r.keys.emplace_back(1, layout[i]);
    r.list_texts.push_back(r.keys.back() + "\n  list" + version);
    r.item_texts.push_back(r.keys.back() + " item" + version);
  }
  return r;
}

std::vector<std::string> applied(const ContactRows& shown, const ContactRows& next) {
  std::vector<std::string> rows = shown.list_texts;
  // The edits run in order on a copy of the shown list texts, as a list control would take them.
  // The lambda fetches the new text for a row, so the edits themselves carry only a kind and an
  // index.
  apply_row_edits(rows, next.list_texts, row_edits(shown, next), [](const auto& t, size_t i) { return t[i]; });
  return rows;
}

TEST(ChatContactRows, EditsTurnTheShownRowsIntoTheNewOnesTouchingOnlyWhatChanged) {
  using K = RowEdit::Kind;
  struct Case {
    const char* what;
    std::string shown, next;
    std::vector<RowEdit> edits;
  };
  // The edit order is part of the contract. Removals come first, from the highest index down, so
  // that none shifts a row still to be removed: "abcdef" to "bdf" removes 4, 2, 0. Insertions
  // follow upwards and use positions in the new list: "bd" to "abcd" inserts at 0, then at 2. Rows
  // whose key survives in order stay put, so moving d to the front costs two edits, not four.
  const Case cases[] = {
      {"nothing changed", "abcd", "abcd", {}},
      {"one text changed", "abcd", "abc2d", {{K::Change, 2}}},
      {"a search narrows", "abcdef", "bdf", {{K::Remove, 4}, {K::Remove, 2}, {K::Remove, 0}}},
      {"the search is cleared", "bd", "abcd", {{K::Insert, 0}, {K::Insert, 2}}},
      {"one contact comes online and moves up", "abcd", "dabc", {{K::Remove, 3}, {K::Insert, 0}}},
      {"it moves and its text changes", "abcd", "ab2cd", {{K::Change, 1}}},
      {"the placeholder gives way", "_", "ab", {{K::Remove, 0}, {K::Insert, 0}, {K::Insert, 1}}},
      {"the last one goes", "a", "_", {{K::Remove, 0}, {K::Insert, 0}}},
      {"two swap", "ab", "ba", {{K::Remove, 0}, {K::Insert, 1}}},
      {"from nothing", "", "abc", {{K::Insert, 0}, {K::Insert, 1}, {K::Insert, 2}}},
  };
  for (const auto& c : cases) {
    const ContactRows shown = rows_of(c.shown), next = rows_of(c.next);
    EXPECT_EQ(row_edits(shown, next), c.edits) << c.what;
    // The comparison above pins the exact, short edit list; this one checks that carrying it out
    // really ends at the new rows.
    EXPECT_EQ(applied(shown, next), next.list_texts) << c.what;
  }
  // Any reordering, narrowing or widening ends at the new rows.
  std::mt19937 random(7);
  // The generator has a constant seed, so a failing round comes up again on the next run with the
  // same library.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int round = 0; round < 300; ++round) {
    std::string a = letters, b = letters;
    std::shuffle(a.begin(), a.end(), random);
    std::shuffle(b.begin(), b.end(), random);
    // The remainder is 0 to 26, so a list may be empty or hold the whole alphabet. The two lists
    // are shuffled and cut separately and usually share only some letters, which mixes moves,
    // removals and insertions in one round.
    a.resize(random() % 27);
    b.resize(random() % 27);
    if (round % 3 == 0) std::sort(b.begin(), b.end());
    std::string changed = b;
    // The position runs from 1 to the length, so the digit always follows a letter: for "abc" and
    // a remainder of 2 it goes to index 3 and gives "abc2". At index 0 rows_of would ignore it and
    // no text would change. An empty list is skipped because the remainder would divide by zero.
    if (!changed.empty()) changed.insert(random() % changed.size() + 1, "2");
    const ContactRows shown = rows_of(a), next = rows_of(changed);
    ASSERT_EQ(applied(shown, next), next.list_texts) << a << " -> " << changed;
  }
}

// A book of `n` contacts named "Name 0000".., every third one online.
std::vector<ContactView> big_book(size_t n) {
  std::vector<ContactView> out;
  for (size_t i = 0; i < n; ++i) {
    // The ID needs ten hex digits and the terminating NUL, which fills its 11 bytes exactly. IDs
    // count in hex and names in decimal: entry 1234 is "00000004d2" and "Name 1234".
    char id[11], name[16];
    std::snprintf(id, sizeof id, "%010zx", i);
    std::snprintf(name, sizeof name, "Name %04zu", i);
    out.push_back(contact(id, name, "10.1.0.1", i % 3 == 0));
  }
  return out;
}

TEST(ChatContactRows, ASearchOrAProbeResultTouchesOnlyItsRowsAndTheSelectionStays) {
  WindowState s;
  apply_networks(s, {{"net1", "net1"}});
  s.set_contacts(big_book(3000));
  const ContactRows all = contact_rows(s);
  ASSERT_EQ(all.size(), 3000u);
  select_contact_at(s, 1234);
  const std::string chosen = s.selected_peer->str();

  // "name 12" keeps 1200..1299: those rows stay, the rest go, nothing is added.
  s.search = " Name 12";
  // The leading space and the capital letter make no difference to the match. "Name 0012" is not
  // found, because its zeros stand between the space and the 12. The selected entry 1234 lies
  // within the hits, so the selection has no reason to move.
  const ContactRows narrowed = contact_rows(s);
  ASSERT_EQ(narrowed.size(), 100u);
  const auto narrowing = row_edits(all, narrowed);
  EXPECT_EQ(narrowing.size(), 3000u - 100u);
  EXPECT_TRUE(std::all_of(narrowing.begin(), narrowing.end(),
                          [](const RowEdit& e) { return e.kind == RowEdit::Kind::Remove; }));
  EXPECT_EQ(s.selected_peer, chosen);
  // The selected row has another index in the narrowed list, so it is checked through its key and
  // not by number.
  EXPECT_EQ(narrowed.keys[static_cast<size_t>(narrowed.selected)], chosen);

  s.search.clear();
  const ContactRows cleared = contact_rows(s);
  EXPECT_EQ(cleared.list_texts, all.list_texts);
  EXPECT_EQ(cleared.item_texts, all.item_texts);
  const auto widening = row_edits(narrowed, cleared);
  EXPECT_EQ(widening.size(), 3000u - 100u);
  EXPECT_TRUE(
      std::all_of(widening.begin(), widening.end(), [](const RowEdit& e) { return e.kind == RowEdit::Kind::Insert; }));
  EXPECT_EQ(cleared.selected, 1234);

  // One offline contact's result: it moves up to the top; no other row changes.
  std::vector<ContactView> book = s.contacts;
  const auto it = std::find_if(book.begin(), book.end(),
                               [](const ContactView& v) { return v.contact.name == "Name 0002"; });
  ASSERT_NE(it, book.end());
  it->online = true;
  // Copied out before the erase, which invalidates the iterator and moves later entries down over
  // this one.
  ContactView moved = *it;
  book.erase(it);
  book.insert(book.begin(), moved);
  s.set_contacts(book);
  const ContactRows after = contact_rows(s);
  // Entry 2 was offline, since 2 is not a multiple of 3, so both its place and its text change. A
  // removal and an insertion cover this; no Change edit is needed for a row that is inserted anew.
  EXPECT_EQ(row_edits(cleared, after), (std::vector<RowEdit>{{RowEdit::Kind::Remove, 2}, {RowEdit::Kind::Insert, 0}}));
  EXPECT_EQ(s.selected_peer, chosen);
  // The moved row was above the selected one before and after, going from 2 to 0, so index 1234
  // still belongs to the same contact.
  EXPECT_EQ(after.selected, 1234);
  EXPECT_EQ(after.list_texts[0], "\u25cf Name 0002 (0000000002)\n  10.1.0.1:9994 \u00b7 Online");

  // An unread mark on one listed contact changes that row only.
  file_chat_message(s, {"net1", "0000000005", "x", "hi", 0});
  // Contact 5 still sits at index 5, because the earlier move only reordered rows 0 to 2. The mark
  // is part of the row's text, and unread messages don't reorder the list, so a single Change is
  // enough.
  EXPECT_EQ(row_edits(after, contact_rows(s)), (std::vector<RowEdit>{{RowEdit::Kind::Change, 5}}));
}

TEST(ChatWindowTimer, PollsEveryFourthTickAndRefreshesEveryTwentieth) {
  WindowState s;
  int polls = 0, refreshes = 0;
  for (int i = 1; i <= 40; ++i) {
    const TickPlan plan = tick(s);
    polls += plan.poll;
    refreshes += plan.status_refresh;
    // The first poll is due at tick 4 and not at once, and tick 20 is due for both. Over 40 ticks
    // this makes 10 polls and 2 refreshes.
    EXPECT_EQ(plan.poll, i % 4 == 0) << i;
    EXPECT_EQ(plan.status_refresh, i % 20 == 0) << i;
  }
  EXPECT_EQ(polls, 10);
  EXPECT_EQ(refreshes, 2);
  s.poll_ticks = s.status_ticks = UINT32_MAX;  // no wrap to zero
  EXPECT_EQ(tick(s), (TickPlan{true, true}));
}

TEST(ChatWindowSending, PortListAddsTheFallbackHubPortsOnce) {
  // The contact's own port is tried first, then 9994 and 9993. A fallback equal to the own port is
  // left out, so no port is tried twice for one message.
  EXPECT_EQ(send_ports(4000), (std::vector<uint16_t>{4000, 9994, 9993}));
  EXPECT_EQ(send_ports(9994), (std::vector<uint16_t>{9994, 9993}));
  EXPECT_EQ(send_ports(9993), (std::vector<uint16_t>{9993, 9994}));
}

TEST(ChatWindowSending, BlankTextOrNoContactSendsNothing) {
  WindowState s = window_with_contacts();
  EXPECT_EQ(begin_send(s, " \t\n ", 1), std::nullopt);
  s.selected_peer.reset();
  EXPECT_EQ(begin_send(s, "hi", 1), std::nullopt);
  // The window is built anew because the contact was just deselected. Now only the network is
  // missing, and that alone has to stop the message.
  s = window_with_contacts();
  s.selected_network = -1;
  EXPECT_EQ(begin_send(s, "hi", 1), std::nullopt);
  // A refused message must leave no line behind, or the user would see something in the thread
  // that is never sent.
  EXPECT_TRUE(s.session.threads.empty());
}

TEST(ChatWindowSending, AFailedDirectSendRelaysThatVeryMessageWhateverIsSelected) {
  WindowState s = window_with_contacts();
  // Both messages go to Alice and are still unreported when the selection changes. The spaces
  // around the text are trimmed before it is filed and sent.
  const auto first = begin_send(s, "  first  ", 10);
  const auto second = begin_send(s, "second", 20);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(first->ports, (std::vector<uint16_t>{9994, 9993}));
  EXPECT_EQ(first->sender_id, "selfnode01");
  EXPECT_EQ(s.session.thread_for("aaaa000001").size(), 2u);

  select_contact_at(s, 1);  // the user moves on to Bob
  // The report is matched by message ID, not by the selected contact or the newest message. A
  // failed report hands back the stored message, so the caller can relay "first" to Alice while
  // Bob is on screen.
  const auto failed = take_delivery_result(s, HubEvent::Delivered{"aaaa000001", false, first->id});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "first");
  EXPECT_EQ(failed->peer_id, "aaaa000001");

  note_relay_failed(s, *failed, 30);
  const auto& thread = s.session.thread_for("aaaa000001");
  ASSERT_EQ(thread.size(), 3u);
  // The notice is filed under "system" in the thread of the message's own peer. That thread isn't
  // on screen, so the caller learns from shows_thread_of that the view needs no update.
  EXPECT_EQ(thread.back().from, "system");
  EXPECT_EQ(thread.back().text, kDeliveryFailureNotice);
  EXPECT_FALSE(shows_thread_of(s, "aaaa000001"));

  // The second confirmed; a repeated or unknown report and a hub report without id change nothing.
  EXPECT_EQ(take_delivery_result(s, HubEvent::Delivered{"aaaa000001", true, second->id}), std::nullopt);
  // Taking a result removes the message from the unconfirmed ones. A second failure report for the
  // same ID therefore finds nothing, and the message can't be relayed twice.
  EXPECT_EQ(take_delivery_result(s, HubEvent::Delivered{"aaaa000001", false, first->id}), std::nullopt);
  EXPECT_EQ(take_delivery_result(s, HubEvent::Delivered{"aaaa000001", false, std::nullopt}), std::nullopt);
  EXPECT_TRUE(s.unconfirmed.empty());
}

TEST(ChatWindowSending, WithoutAHubNothingWaitsForAReport) {
  WindowState s = window_with_contacts();
  s.hub_available = false;
  ASSERT_TRUE(begin_send(s, "by relay", 1));
  // The message is still returned for sending. It is not kept as unconfirmed, because without a
  // hub no Delivered report would arrive to take it out again.
  EXPECT_TRUE(s.unconfirmed.empty());
}

TEST(ChatWindowIncoming, MessagesAreFiledByNetworkAndSender) {
  struct Case {
    const char* what;
    ChatIncoming message;
    const char* network;  // the thread it lands in
    bool shown;
  };
  // Case differences in the IDs don't split a conversation, and a message without a network ID
  // goes to the selected network. One from a network that isn't joined is still kept under that
  // network's ID, just not shown.
  const Case cases[] = {
      {"selected contact, upper-case id", {"NET1", "AAAA000001", "Alice", "hi", 5}, "net1", true},
      {"no network id", {"", "aaaa000001", "Alice", "hi", 5}, "net1", true},
      {"other contact", {"net1", "bbbb000002", "Bob", "yo", 5}, "net1", false},
      {"other network", {"net2", "aaaa000001", "Alice", "hi", 5}, "net2", false},
      {"network not joined", {"net9", "aaaa000001", "Alice", "hi", 5}, "net9", false},
  };
  for (const auto& c : cases) {
    WindowState s = window_with_contacts();
    EXPECT_EQ(ingest_chat_message(s, c.message), c.shown) << c.what;
    // Exactly one thread exists afterwards, so the message was not filed a second time under the
    // selected network or contact.
    ASSERT_EQ(s.session.threads.size(), 1u) << c.what;
    const state::ChatThread* thread = s.session.find_thread(c.network, c.message.sender_id);
    ASSERT_NE(thread, nullptr) << c.what;
    ASSERT_EQ(thread->lines.size(), 1u) << c.what;
    EXPECT_EQ(thread->lines[0],
              (state::ChatLine{lower_text(c.message.sender_id.str()), c.message.sender_name, c.message.body, 5}));
  }
  WindowState none;  // no network selected: kept all the same
  EXPECT_FALSE(ingest_chat_message(none, {"", "aaaa000001", "Alice", "hi", 5}));
  ASSERT_NE(none.session.find_thread("", "aaaa000001"), nullptr);
}

TEST(ChatWindowIncoming, AnotherNetworksMessageIsKeptMarkedAndShownThere) {
  WindowState s = window_with_contacts();
  ingest_chat_message(s, {"net1", "aaaa000001", "Alice", "on net1", 5});
  // The same peer ID on another network is another thread. The result tells the caller that
  // nothing on screen changes but the network selector has to be redrawn.
  const LineAdded added = file_chat_message(s, {"NET2", "aaaa000001", "Alice", "on net2", 6});
  EXPECT_FALSE(added.shown);
  EXPECT_TRUE(added.networks_marked);
  EXPECT_EQ(network_combo_content(s), (ComboContent{{"net1 (Home)", "net2 (1 unread)"}, 0}));
  file_chat_message(s, {"net2", "bbbb000002", "Bob", "also net2", 7});
  // The network's count adds up its threads: one message from Alice and one from Bob make two.
  EXPECT_EQ(network_combo_content(s).items[1], "net2 (2 unread)");
  EXPECT_EQ(thread_view_text(s), "[Jan 01 00:00] Alice: on net1\n");

  select_network(s, 1);  // net1's thread stays; net2's mark goes, and so does the mark of the thread on screen
  refill_contacts_filtered(s);
  // Bob's message on net2 is still unread, yet the selected network carries no count. The mark
  // moves to where the user can act on it, Bob's row in the contact list.
  EXPECT_EQ(network_combo_content(s), (ComboContent{{"net1 (Home)", "net2"}, 1}));
  EXPECT_EQ(thread_view_text(s), "[Jan 01 00:00] Alice: on net2\n");
  EXPECT_EQ(refill_contacts_filtered(s).items,
            (std::vector<std::string>{"\u25cf Alice \u00b7 10.0.0.2:9994",
                                      "\u25cb Bob \u00b7 10.0.0.3:9994 (1 unread)"}));

  select_network(s, 0);
  EXPECT_EQ(thread_view_text(s), "[Jan 01 00:00] Alice: on net1\n");
  EXPECT_EQ(s.session.thread_for("bbbb000002").size(), 0u);  // Bob has said nothing on net1

  // A notice for a message sent on net2 lands there too, and marks it.
  const auto sent = begin_send(s, "hello", 8);
  ASSERT_TRUE(sent);
  // Stands for a message sent on net2 before the user went back to net1. The notice has to follow
  // the network stored in the message, not the selected one.
  OutgoingMessage on_net2 = *sent;
  on_net2.network_id = "net2";
  EXPECT_FALSE(shows_thread_of(s, "net2", "aaaa000001"));
  EXPECT_TRUE(shows_thread_of(s, "NET1", "AAAA000001"));
  const LineAdded notice = add_relay_failure(s, on_net2, 9);
  EXPECT_FALSE(notice.shown);
  EXPECT_TRUE(notice.networks_marked);
  EXPECT_EQ(s.session.find_thread("net2", "aaaa000001")->lines.back().text, kDeliveryFailureNotice);
}

TEST(ChatWindowIncoming, ContactThreadsCarryAnUnreadMarkUntilShown) {
  WindowState s = window_with_contacts();  // Alice on screen
  const LineAdded to_bob = file_chat_message(s, {"net1", "bbbb000002", "Bob", "yo", 5});
  // Nothing is to be appended and nothing was trimmed; only the last flag is set, which tells the
  // caller that a contact's row has gained a mark. The network flag stays off because net1 is the
  // selected network.
  EXPECT_EQ(to_bob, (LineAdded{false, "", 0, false, true}));
  file_chat_message(s, {"net1", "bbbb000002", "Bob", "still there?", 6});
  EXPECT_EQ(refill_contacts_filtered(s),
            (ComboContent{{"\u25cf Alice \u00b7 10.0.0.2:9994", "\u25cb Bob \u00b7 10.0.0.3:9994 (2 unread)"}, 0}));

  const LineAdded to_alice = file_chat_message(s, {"net1", "aaaa000001", "Alice", "hi", 7});
  // For the thread on screen the result carries the very text to append to the view, and no mark
  // is made for something already visible.
  EXPECT_EQ(to_alice, (LineAdded{true, "[Jan 01 00:00] Alice: hi\n", 0, false, false}));

  // A stranger marks nothing the user can see.
  EXPECT_EQ(file_chat_message(s, {"net1", "cccc000003", "Carol", "hey", 8}), (LineAdded{}));

  select_contact_at(s, 1);
  // Selecting a contact puts the thread on screen, and that clears its count; no separate call is
  // needed.
  EXPECT_EQ(s.session.find_thread("net1", "bbbb000002")->unread, 0u);
  EXPECT_EQ(refill_contacts_filtered(s).items[1], "\u25cb Bob \u00b7 10.0.0.3:9994");
  EXPECT_EQ(thread_view_text(s), "[Jan 01 00:00] Bob: yo\n[Jan 01 00:00] Bob: still there?\n");
}

TEST(ChatWindowIncoming, ContactsAreShownUnderTheirSavedNameAndStrangersSaySoWhatever) {
  struct Case {
    ChatIncoming message;
    std::string line;
  };
  // For a contact the saved name wins over the one the message claims. For a stranger the claimed
  // name, or the ID if the name is blank, is followed by "(not a contact)", so "system", "me" or
  // the user's own node name can't pass for a notice or an own line. In the last case the second
  // body line is indented by four spaces, so it can't look like a message of its own.
  const Case cases[] = {
      {{"net1", "aaaa000001", "Your Bank", "hi", 0}, "[Jan 01 00:00] Alice: hi\n"},
      {{"net1", "AAAA000001", "", "hi", 0}, "[Jan 01 00:00] Alice: hi\n"},
      {{"net1", "cccc000003", "Alice", "hi", 0}, "[Jan 01 00:00] Alice (not a contact): hi\n"},
      {{"net1", "cccc000003", " \t", "hi", 0}, "[Jan 01 00:00] cccc000003 (not a contact): hi\n"},
      {{"net1", "system", "system", "Message not delivered", 0},
       "[Jan 01 00:00] system (not a contact): Message not delivered\n"},
      {{"net1", "me", "selfnode01", "hi", 0}, "[Jan 01 00:00] selfnode01 (not a contact): hi\n"},
      {{"net1", "cccc000003", std::string("Ev\0e\u202E", 7), "a\n[Jan 01 00:00] selfnode01: b", 0},
       "[Jan 01 00:00] Ev\uFFFDe (not a contact): a\n    [Jan 01 00:00] selfnode01: b\n"},
  };
  for (const auto& c : cases) {
    WindowState s = window_with_contacts();
    file_chat_message(s, c.message);
    const auto* thread = s.session.find_thread("net1", c.message.sender_id);
    ASSERT_NE(thread, nullptr) << c.line;
    // The thread keeps the body as it came. Cleaning and indenting happen only when a line is
    // formatted, so a view has to go through format_line and not print the stored text directly.
    EXPECT_EQ(thread->lines.back().text, c.message.body) << "stored as received";
    EXPECT_EQ(state::format_line(thread->lines.back()), c.line);
  }
  // A contact the user named "System" still reads as a contact, never as a notice.
  WindowState s = window_with_contacts();
  s.contacts[0].contact.name = "SYSTEM";
  EXPECT_EQ(file_chat_message(s, {"net1", "aaaa000001", "x", "hi", 0}).shown_text,
            "[Jan 01 00:00] SYSTEM (not a notice): hi\n");
}

TEST(ChatWindowIncoming, TheViewIsItsLinesOneAfterAnotherAndSaysWhenOlderOnesWent) {
  WindowState s = window_with_contacts();
  std::string appended;
  for (int i = 0; i < 3; ++i) {
    const ChatIncoming m{"net1", "aaaa000001", "Alice", "line\n" + std::to_string(i), i * 60000};
    appended += file_chat_message(s, m).shown_text;
    // An own line says how its delivery stands, before the name where no peer text can go.
    appended += begin_send(s, "ok", i * 60000 + 1) ? "[Jan 01 00:0" + std::to_string(i) + "] (sending) selfnode01: ok\n"
                                                   : "";
  }
  // The pieces handed out one by one equal the view built from scratch. This lets the window
  // append a new line without rebuilding the whole text.
  EXPECT_EQ(thread_view_text(s), appended);
  const std::string head =
      "[Jan 01 00:00] Alice: line\n    0\n[Jan 01 00:00] (sending) selfnode01: ok\n[Jan 01 00:01] Alice";
  EXPECT_EQ(appended.substr(0, head.size()), head);

  size_t trimmed = 0;
  for (size_t i = 0; i < state::kMaxThreadLines; ++i) {
    trimmed += file_chat_message(s, {"net1", "aaaa000001", "Alice", "x", 0}).trimmed;
  }
  // The thread already holds 6 lines, three received and three sent. Adding as many as the limit
  // allows pushes out exactly those 6, and the sum over the calls has to say so, since the caller
  // removes that many from the view.
  EXPECT_EQ(trimmed, 6u);
  const std::string view = thread_view_text(s);
  const std::string dropped = "\u2026 older messages dropped\n[Jan 01 00:00] Alice: x\n[Jan 01 00:00] Alice: x\n";
  EXPECT_EQ(view.substr(0, dropped.size()), dropped);
}

TEST(ChatWindowIncoming, StrangersKeepAtMostAHundredThreadsTheOldestGoFirst) {
  WindowState s = window_with_contacts();
  file_chat_message(s, {"net1", "bbbb000002", "Bob", "a contact's thread stays", 0});
  file_chat_message(s, {"net2", "aaaa000001", "Alice", "so does one on another joined network", 0});
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "ee%08d", i);
    file_chat_message(s, {"net1", id, "Flood", "x", 0});
    // This comes when strangers 0 to 99 have a thread each, just before the next one exceeds the
    // limit. The first stranger becomes the most recent and so outlives those who wrote after it.
    if (i == 99) file_chat_message(s, {"net1", "ee00000000", "Flood", "the first stranger speaks again", 0});
  }
  // A contact on a network not joined is no more visible than a stranger.
  file_chat_message(s, {"net9", "aaaa000001", "Alice", "nowhere to show", 0});

  // Bob on net1 and Alice on net2 don't count towards the limit. The hidden threads are 150
  // strangers and Alice on net9, 151 in all, so 51 have to go: 1 to 51, as stranger 0 was
  // refreshed. That is why 51 is gone and 52 is still there below.
  EXPECT_EQ(s.session.threads.size(), 2u + state::kMaxHiddenThreads);
  EXPECT_NE(s.session.find_thread("net1", "bbbb000002"), nullptr);
  EXPECT_NE(s.session.find_thread("net2", "aaaa000001"), nullptr);
  EXPECT_NE(s.session.find_thread("net9", "aaaa000001"), nullptr);
  EXPECT_NE(s.session.find_thread("net1", "ee00000000"), nullptr);  // recently active
  EXPECT_EQ(s.session.find_thread("net1", "ee00000001"), nullptr);
  EXPECT_EQ(s.session.find_thread("net1", "ee00000051"), nullptr);
  EXPECT_NE(s.session.find_thread("net1", "ee00000052"), nullptr);
  EXPECT_NE(s.session.find_thread("net1", "ee00000149"), nullptr);
}

// No view shows a control character (but the line breaks, and the TABs of
// bodies, of the multi-line views), a bidirectional override, or bytes that are not UTF-8.
TEST(ChatWindowTexts, HostileTextsLeaveEveryViewClean) {
  const std::string hostile[] = {std::string("N\0UL", 4),
                                 "new\nline",
                                 "c\rr",
                                 "\u202Eevil",
                                 "\xff\xc0\xaf",
                                 "\u2067x",
                                 "tab\there",
                                 "\x1b[31m",
                                 "\u2028sep",
                                 "\u200Fm"};
  const auto clean = [](const std::string& text, bool multi_line) {
    if (!is_valid_utf8(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      // Where char is signed, bytes of multi-byte characters would be negative and count as
      // control characters without this cast.
      const auto c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && !(multi_line && (c == '\n' || c == '\t'))) || c == 0x7f) return false;
    }
    for (const char* bad : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u200E", "\u200F",
                            "\u061C", "\u2028", "\u2029", "\u0085"}) {
      if (text.find(bad) != std::string::npos) return false;
    }
    if (!multi_line) return true;
    for (size_t start = 0; start < text.size();) {  // each line starts as a line of its own kind
      const size_t end = text.find('\n', start);
      // For a last line without a line break, end is npos; the length is then far too large, and
      // substr cuts it to what is left.
      const std::string_view line = std::string_view(text).substr(start, end - start);
      // The allowed starts are a message's time, an indented continuation, the note on dropped
      // lines, the two contact marks and the second line of a contact's row. An empty line or bare
      // peer text at the start of a line fails.
      if (!line.starts_with("[") && !line.starts_with("    ") && !line.starts_with("\u2026") &&
          !line.starts_with("\u25cf") && !line.starts_with("\u25cb") && !line.starts_with("  ")) {
        return false;
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return true;
  };
  for (const std::string& h : hostile) {
    WindowState s;
    apply_networks(s, {{"net1", "net1 " + h}});
    // The hostile text goes into the name and address of one contact and into the ID of the other,
    // so both rows of the list are put to the test.
    s.contacts = {contact("aaaa000001", h, h, true), contact("aaaa00000" + h, "Bob", "10.0.0.3", false)};
    refill_contacts_filtered(s);
    file_chat_message(s, {"net1", "aaaa000001", h, h, 0});
    // A stranger's line is not on screen and so not part of thread_view_text; it is fetched from
    // its thread and checked by itself at the end of the loop.
    file_chat_message(s, {"net1", "cccc000003", h, h, 0});
    for (const auto& item : refill_contacts_filtered(s).items) EXPECT_TRUE(clean(item, false)) << item;
    for (const auto& item : network_combo_content(s).items) EXPECT_TRUE(clean(item, false)) << item;
    EXPECT_TRUE(clean(peer_item_text({h, h}), false)) << h;
    EXPECT_TRUE(clean(selected_label_text(s), false)) << h;
    EXPECT_TRUE(clean(contact_key_text(s), false)) << h;
    EXPECT_TRUE(clean(thread_header_text(s), false)) << h;
    EXPECT_TRUE(clean(thread_view_text(s), true)) << thread_view_text(s);
    EXPECT_TRUE(clean(contact_list_text(s), true)) << contact_list_text(s);
    for (const auto& row : contact_rows(s).list_texts) {
      // Two lines per contact, whatever its texts: no name can pass for a row of its own.
      EXPECT_TRUE(clean(row, true)) << row;
      EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1) << row;
    }
    EXPECT_TRUE(clean(state::format_line(s.session.find_thread("net1", "cccc000003")->lines[0]), true)) << h;
  }
}

TEST(ChatWindowJobs, AskingWhileRunningRerunsOnceAndOnlyTheNewestResultCounts) {
  JobGate gate;
  EXPECT_TRUE(gate.ask());
  // Only the ask that returns true starts a job. Further asks while it runs are merged into one
  // rerun, however many there are.
  EXPECT_FALSE(gate.ask());
  EXPECT_FALSE(gate.ask());
  const auto stale = gate.finish();
  // This result was started before the later asks and may be out of date, so it is not applied.
  // The gate stays in the running state, and the caller starts the rerun straight away without
  // asking again.
  EXPECT_FALSE(stale.apply);
  EXPECT_TRUE(stale.rerun);
  EXPECT_TRUE(gate.running());
  const auto fresh = gate.finish();
  EXPECT_TRUE(fresh.apply);
  EXPECT_FALSE(fresh.rerun);
  EXPECT_FALSE(gate.running());
  EXPECT_TRUE(gate.ask());
}

// ---- kept lines ----

TEST(ChatWindowHistory, AnOwnLineLeftUnsettledByAnEarlierSessionReadsNotDelivered) {
  using history::DeliveryState;
  WindowState s;
  // The tag marks lines of the present session: message IDs begin with it. A stored Sending line
  // "0f0f-3" may still get its report, while "aaaa-3" belongs to an earlier session and no report
  // for it can come.
  s.line_tag = "0f0f";
  struct Case {
    DeliveryState stored;
    const char* id;
    const char* shown;
  };
  const Case cases[] = {
      {DeliveryState::Sending, "aaaa-3", kNotDeliveredWords},  // its session ended with it on the way
      {DeliveryState::WaitingForService, "aaaa-4", kNotDeliveredWords},
      {DeliveryState::Sending, "0f0f-3", kSendingWords},  // still on its way in this session
      {DeliveryState::Delivered, "aaaa-5", kDeliveredWords},
      {DeliveryState::Relayed, "aaaa-6", kRelayedWords},
      {DeliveryState::NotDelivered, "aaaa-7", kNotDeliveredWords},
      {DeliveryState::Received, "aaaa-8", kNotDeliveredWords},  // no delivery state an own line can have
  };
  for (const auto& c : cases) {
    history::StoredLine row;
    row.thread = {"net1", "aaaa000001"};
    row.direction = history::Direction::Outgoing;
    row.sender_name = "selfnode01";
    row.message_id = c.id;
    row.state = c.stored;
    const state::ChatLine line = shown_form(s, row);
    EXPECT_EQ(line.from, "me") << c.id;
    EXPECT_EQ(line.status, c.shown) << c.id;
    // Stored again as it reads, it keeps its ID and direction.
    const auto again = stored_form({"net1", "aaaa000001"}, line, true);
    EXPECT_EQ(again.message_id, c.id);
    EXPECT_EQ(again.direction, history::Direction::Outgoing);
    EXPECT_FALSE(again.unread) << "own lines are never unread";
  }
  // A stored sender can't pass for the user or a notice.
  history::StoredLine forged;
  forged.thread = {"net1", "aaaa000001"};
  forged.sender_id = "system";
  forged.sender_name = "system";
  const state::ChatLine line = shown_form(s, forged);
  // The stored sender "system" is replaced by the peer the thread belongs to, since "system" and
  // "me" are the marks for notices and own lines. This window has no contacts, so the line is
  // flagged as a stranger's.
  EXPECT_EQ(line.from, "aaaa000001");
  EXPECT_TRUE(line.not_contact);
}

TEST(ChatWindowHistory, APageJoinsTheLinesFiledSinceItWasAskedAndKeepsNewerStates) {
  state::SessionState session;
  state::ChatLine own{"me", "selfnode01", "sent before the ask", 1};
  own.message_id = "t-1";
  own.status = kDeliveredWords;  // confirmed while the page was read
  session.append("net1", "aaaa000001", own);
  // The count of appended lines is noted when the page is asked for. Whatever is appended after
  // this point can't be in the page and has to be put behind it.
  const uint64_t asked_at = session.thread("net1", "aaaa000001").appended;
  session.append("net1", "aaaa000001", {"aaaa000001", "Alice", "came in meanwhile", 2});

  state::ChatLine stale = own;
  stale.status = kSendingWords;
  std::vector<state::ChatLine> page{{"aaaa000001", "Alice", "older", 0}, stale};
  auto& t = session.thread("net1", "aaaa000001");
  // Two lines in memory and two in the page make three, because the own line is in both and is
  // recognised by its message ID. The copy in memory has the newer status, so Delivered must not
  // be overwritten by the page's Sending.
  merge_page(t, page, asked_at, true);
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_EQ(t.lines[0].text, "older");
  EXPECT_EQ(t.lines[1].text, "sent before the ask");
  EXPECT_EQ(t.lines[1].status, kDeliveredWords);
  EXPECT_EQ(t.lines[2].text, "came in meanwhile");
  EXPECT_TRUE(t.stored);
  EXPECT_TRUE(t.more_stored);
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // view opens with the note on older stored lines.
  EXPECT_EQ(state::thread_text(t).rfind(state::kOlderLinesStored, 0), 0u);
}

}  // namespace
}  // namespace korvane::secure_chat::window
