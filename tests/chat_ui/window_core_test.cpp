// The chat window's decisions without a display: texts, selection, the timer's
// cadence and the fate of a message on its way out.
#include <gtest/gtest.h>

#include "secure_chat/window/background.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {
namespace {

using webhub::ChatIncoming;
using webhub::HubEvent;

ContactView contact(const std::string& id, const std::string& name, const std::string& ip, bool online,
                    uint16_t port = 9994) {
  return ContactView{{id, name, ip, port, "net1", 1}, online};
}

// A window with a network, two contacts (the first selected) and a connected service.
WindowState window_with_contacts() {
  WindowState s;
  apply_networks(s, {{"net1", "net1 (Home)"}, {"net2", "net2"}});
  s.contacts = {contact("aaaa000001", "Alice", "10.0.0.2", true), contact("bbbb000002", "Bob", "10.0.0.3", false)};
  s.facts = ServiceFacts{true, true, "selfnode01", "selfnode01", 9994};
  s.hub_available = true;
  refill_contacts_filtered(s);
  return s;
}

TEST(ChatWindowTexts, StatusLineNamesServiceNetworkContactsTokenAndHub) {
  struct Case {
    const char* what;
    void (*change)(WindowState&);
    std::string expected;
  };
  const std::string head = "Korvane online: selfnode01 \u00b7 net1 \u00b7 2 saved contact(s) \u00b7 auth token OK \u00b7 ";
  const Case cases[] = {
      {"hub connected", [](WindowState& s) { s.session.webhub_connected = true; }, head + "WebHub connected"},
      {"hub starting", [](WindowState&) {}, head + "WebHub available \u2014 reconnecting"},
      {"relay, local hub up", [](WindowState& s) { s.hub_available = false; s.local_webhub_reachable = true; },
       head + "Relay-only mode \u2014 local WebHub reachable"},
      {"relay, no local hub", [](WindowState& s) { s.hub_available = false; },
       head + "Relay-only mode \u2014 local WebHub unavailable"},
      {"offline", [](WindowState& s) { s.facts.connected = false; }, "Korvane offline \u2014 start the korvane service"},
      {"no self, no network, no token",
       [](WindowState& s) {
         s.facts.self_address.clear();
         s.facts.has_token = false;
         s.selected_network = -1;
       },
       "Korvane online: \u2014 \u00b7 no network \u00b7 2 saved contact(s) \u00b7 auth token missing \u00b7 WebHub available "
       "\u2014 reconnecting"},
  };
  for (const auto& c : cases) {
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
  EXPECT_FALSE(send_enabled(s));

  s = window_with_contacts();
  EXPECT_EQ(thread_header_text(s), "Alice (aaaa000001) \u00b7 10.0.0.2:9994 \u00b7 Online");
  EXPECT_EQ(selected_label_text(s), "Selected: Alice \u00b7 10.0.0.2:9994 \u00b7 Online");
  EXPECT_EQ(thread_view_text(s), "No messages yet \u2014 start the conversation");
  EXPECT_TRUE(send_enabled(s));
}

TEST(ChatWindowTexts, SelectorItemsAndTheirFallbacksForTextsWidgetsCannotTake) {
  EXPECT_EQ(contact_item_text(contact("a", "Alice", "10.0.0.2", true)), "\u25cf Alice \u00b7 10.0.0.2:9994");
  EXPECT_EQ(contact_item_text(contact("a", "Bob", "10.0.0.3", false, 7)), "\u25cb Bob \u00b7 10.0.0.3:7");
  EXPECT_EQ(contact_item_text(contact("a", "Bob", std::string("10.0\0.3", 8), false)), "Bob");
  EXPECT_EQ(contact_item_text(contact("a", std::string("B\0b", 3), "10.0.0.3", false)), "");
  EXPECT_EQ(peer_item_text({"e60c4a7d21", "127.0.0.2"}), "e60c4a7d21 \u00b7 127.0.0.2");
  EXPECT_EQ(peer_item_text({"e60c4a7d21", std::string("1\0", 2)}), "e60c4a7d21");
}

TEST(ChatWindowSelection, NetworkPlaceholderLeavesNothingSelected) {
  WindowState s;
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
  EXPECT_EQ(refill_contacts_filtered(s), (ComboContent{{"\u25cb Bob \u00b7 10.0.0.3:9994"}, 0}));
  EXPECT_EQ(s.selected_peer, "bbbb000002");

  s.search = "";
  EXPECT_EQ(refill_contacts_filtered(s).selected, 1);  // still Bob
  EXPECT_EQ(s.selected_peer, "bbbb000002");

  s.search = "online";
  refill_contacts_filtered(s);
  EXPECT_EQ(s.selected_peer, "aaaa000001");  // Bob is not listed: the first one

  s.search = "zzz";
  EXPECT_EQ(refill_contacts_filtered(s), (ComboContent{{"No matches"}, 0}));
  EXPECT_EQ(s.selected_peer, std::nullopt);
  select_contact_at(s, 0);  // the placeholder
  EXPECT_EQ(s.selected_peer, std::nullopt);

  s.contacts.clear();
  s.search = "";
  EXPECT_EQ(refill_contacts_filtered(s), (ComboContent{{"No saved contacts"}, 0}));
}

TEST(ChatWindowTimer, PollsEveryFourthTickAndRefreshesEveryTwentieth) {
  WindowState s;
  int polls = 0, refreshes = 0;
  for (int i = 1; i <= 40; ++i) {
    const TickPlan plan = tick(s);
    polls += plan.poll;
    refreshes += plan.status_refresh;
    EXPECT_EQ(plan.poll, i % 4 == 0) << i;
    EXPECT_EQ(plan.status_refresh, i % 20 == 0) << i;
  }
  EXPECT_EQ(polls, 10);
  EXPECT_EQ(refreshes, 2);
  s.poll_ticks = s.status_ticks = UINT32_MAX;  // no wrap to zero
  EXPECT_EQ(tick(s), (TickPlan{true, true}));
}

TEST(ChatWindowSending, PortListAddsTheFallbackHubPortsOnce) {
  EXPECT_EQ(send_ports(4000), (std::vector<uint16_t>{4000, 9994, 9993}));
  EXPECT_EQ(send_ports(9994), (std::vector<uint16_t>{9994, 9993}));
  EXPECT_EQ(send_ports(9993), (std::vector<uint16_t>{9993, 9994}));
}

TEST(ChatWindowSending, BlankTextOrNoContactSendsNothing) {
  WindowState s = window_with_contacts();
  EXPECT_EQ(begin_send(s, " \t\n ", 1), std::nullopt);
  s.selected_peer.reset();
  EXPECT_EQ(begin_send(s, "hi", 1), std::nullopt);
  s = window_with_contacts();
  s.selected_network = -1;
  EXPECT_EQ(begin_send(s, "hi", 1), std::nullopt);
  EXPECT_TRUE(s.session.threads.empty());
}

TEST(ChatWindowSending, AFailedDirectSendRelaysThatVeryMessageWhateverIsSelected) {
  WindowState s = window_with_contacts();
  const auto first = begin_send(s, "  first  ", 10);
  const auto second = begin_send(s, "second", 20);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(first->ports, (std::vector<uint16_t>{9994, 9993}));
  EXPECT_EQ(first->sender_id, "selfnode01");
  EXPECT_EQ(s.session.thread_for("aaaa000001").size(), 2u);

  select_contact_at(s, 1);  // the user moves on to Bob
  const auto failed = take_delivery_result(s, HubEvent::Delivered{"aaaa000001", false, first->id});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "first");
  EXPECT_EQ(failed->peer_id, "aaaa000001");

  note_relay_failed(s, *failed, 30);
  const auto& thread = s.session.thread_for("aaaa000001");
  ASSERT_EQ(thread.size(), 3u);
  EXPECT_EQ(thread.back().from, "system");
  EXPECT_EQ(thread.back().text, kDeliveryFailureNotice);
  EXPECT_FALSE(shows_thread_of(s, "aaaa000001"));

  // The second confirmed; a repeated or unknown report and a hub report without id change nothing.
  EXPECT_EQ(take_delivery_result(s, HubEvent::Delivered{"aaaa000001", true, second->id}), std::nullopt);
  EXPECT_EQ(take_delivery_result(s, HubEvent::Delivered{"aaaa000001", false, first->id}), std::nullopt);
  EXPECT_EQ(take_delivery_result(s, HubEvent::Delivered{"aaaa000001", false, std::nullopt}), std::nullopt);
  EXPECT_TRUE(s.unconfirmed.empty());
}

TEST(ChatWindowSending, WithoutAHubNothingWaitsForAReport) {
  WindowState s = window_with_contacts();
  s.hub_available = false;
  ASSERT_TRUE(begin_send(s, "by relay", 1));
  EXPECT_TRUE(s.unconfirmed.empty());
}

TEST(ChatWindowIncoming, MessagesAreFiledByNetworkAndSender) {
  struct Case {
    const char* what;
    ChatIncoming message;
    bool filed, shown;
  };
  const Case cases[] = {
      {"selected contact, upper-case id", {"NET1", "AAAA000001", "Alice", "hi", 5}, true, true},
      {"no network id", {"", "aaaa000001", "Alice", "hi", 5}, true, true},
      {"other contact", {"net1", "bbbb000002", "Bob", "yo", 5}, true, false},
      {"other network", {"net2", "aaaa000001", "Alice", "hi", 5}, false, false},
  };
  for (const auto& c : cases) {
    WindowState s = window_with_contacts();
    EXPECT_EQ(ingest_chat_message(s, c.message), c.shown) << c.what;
    const auto& thread = s.session.thread_for(c.message.sender_id);
    ASSERT_EQ(thread.size(), c.filed ? 1u : 0u) << c.what;
    if (c.filed) {
      EXPECT_EQ(thread[0], (state::ChatLine{lower_text(c.message.sender_id), c.message.sender_name, c.message.body, 5}));
    }
  }
  WindowState none;
  EXPECT_FALSE(ingest_chat_message(none, {"", "aaaa000001", "Alice", "hi", 5}));  // no network selected
  EXPECT_TRUE(none.session.threads.empty());
}

TEST(ChatWindowIncoming, ChangingTheNetworkEmptiesEveryThread) {
  WindowState s = window_with_contacts();
  ingest_chat_message(s, {"net1", "aaaa000001", "Alice", "hi", 5});
  ingest_chat_message(s, {"net1", "bbbb000002", "Bob", "yo", 5});
  select_network(s, 1);
  EXPECT_TRUE(s.session.threads.empty());
  EXPECT_EQ(s.selected_network_id(), "net2");
}

TEST(ChatWindowJobs, AskingWhileRunningRerunsOnceAndOnlyTheNewestResultCounts) {
  JobGate gate;
  EXPECT_TRUE(gate.ask());
  EXPECT_FALSE(gate.ask());
  EXPECT_FALSE(gate.ask());
  const auto stale = gate.finish();
  EXPECT_FALSE(stale.apply);
  EXPECT_TRUE(stale.rerun);
  EXPECT_TRUE(gate.running());
  const auto fresh = gate.finish();
  EXPECT_TRUE(fresh.apply);
  EXPECT_FALSE(fresh.rerun);
  EXPECT_FALSE(gate.running());
  EXPECT_TRUE(gate.ask());
}

}  // namespace
}  // namespace korvane::secure_chat::window
