// What the window tells the user about messages they did not see arrive: the
// unread count in the title, which messages get a desktop notification and
// what it says, and the setting that keeps message text off the screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "secure_chat/window/message_notices.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {
namespace {

using webhub::ChatIncoming;

// Both contacts built here share one address, port and network, so only the ID and the name tell
// them apart. The address and port come back in the selector texts checked further down.
ContactView contact(const std::string& id, const std::string& name) {
  return ContactView{{id, name, "10.0.0.2", 9994, "net1", 1}, true};
}

// Two networks, two contacts, Alice's thread on net1 on screen.
WindowState window_showing_alice(bool focused) {
  // No call here selects anything: after filling, the first network and the first contact are the
  // ones on screen, so the order of both lists matters to the cases below.
  WindowState s;
  apply_networks(s, {{"net1", "net1"}, {"net2", "net2"}});
  s.contacts = {contact("aaaa000001", "Alice"), contact("bbbb000002", "Bob")};
  // The contacts were assigned directly, so the filtered list has to be refilled by hand before
  // anything relies on it.
  refill_contacts_filtered(s);
  // Taking the focus reads the thread on screen. No line has been filed yet, so every test starts
  // with an unread total of 0.
  set_focused(s, focused);
  return s;
}

// Files the message as the window does and returns the notification it gets.
std::optional<MessageNotice> arrive(WindowState& s, const ChatIncoming& m, std::string_view trust = {},
                                    MessageNoticeSettings settings = {}) {
  // Filing comes first because the notice is worked out from the state that already holds the
  // message: with text hidden, a second unread line must give "2 new messages", not one.
  const LineAdded added = file_chat_message(s, m, trust);
  return message_notice(s, incoming_thread(s, m), added, settings);
}

TEST(ChatAttention, OnlyAMessageLandingInTheThreadOnScreenInTheFocusedWindowGoesWithoutNotice) {
  struct Case {
    const char* what;
    bool focused;
    ChatIncoming message;
    std::optional<std::string> tag;  // the notification's, nothing when none is due
    size_t unread_after;
  };
  // The background case sends its IDs in capitals and expects the lower-case tag, so "NET1" and
  // "AAAA000001" must land in the thread net1/aaaa000001. An empty network resolves to net1, the
  // one selected.
  const Case cases[] = {
      {"on screen, focused", true, {"net1", "aaaa000001", "Alice", "hi", 5}, std::nullopt, 0},
      {"on screen, window in the background", false, {"NET1", "AAAA000001", "Alice", "hi", 5}, "net1/aaaa000001", 1},
      {"another contact", true, {"net1", "bbbb000002", "Bob", "hi", 5}, "net1/bbbb000002", 1},
      {"the same contact on another network", true, {"net2", "aaaa000001", "Alice", "hi", 5}, "net2/aaaa000001", 1},
      {"no network named: the one on screen", false, {"", "bbbb000002", "Bob", "hi", 5}, "net1/bbbb000002", 1},
      {"a stranger", true, {"net1", "cccc000003", "Carol", "hi", 5}, "net1/cccc000003", 1},
  };
  for (const auto& c : cases) {
    // A fresh window for each case keeps the unread total at 0 or 1, which is why only two titles
    // are possible below.
    WindowState s = window_showing_alice(c.focused);
    const auto notice = arrive(s, c.message);
    // The conditional turns a missing notice into an empty tag, so one comparison covers both a
    // wrong tag and a notice that should or should not be there.
    EXPECT_EQ(notice ? std::optional<std::string>(notice->tag) : std::nullopt, c.tag) << c.what;
    if (notice) {
      // The tag is the network ID, a slash and the peer ID, so it must agree with the two fields
      // that name the conversation.
      EXPECT_EQ(notice->network_id + "/" + notice->peer_id, *c.tag) << c.what;
    }
    EXPECT_EQ(unread_total(s), c.unread_after) << c.what;
    EXPECT_EQ(window_title(unread_total(s)), c.unread_after == 0 ? "Korvane" : "Korvane (1)") << c.what;
  }
}

TEST(ChatAttention, TheThreadOnScreenIsReadOnlyOnceTheWindowHasTheFocus) {
  // The window starts in the background, so even lines for Alice's open thread stay unread: two of
  // hers and one of Bob's make 3.
  WindowState s = window_showing_alice(false);
  arrive(s, {"net1", "aaaa000001", "Alice", "one", 5});
  arrive(s, {"net1", "aaaa000001", "Alice", "two", 6});
  arrive(s, {"net1", "bbbb000002", "Bob", "three", 7});
  EXPECT_EQ(unread_total(s), 3u);
  // The selector marks the thread on screen too while nobody looks at it.
  EXPECT_EQ(refill_contacts_filtered(s).items,
            (std::vector<std::string>{"\u25cf Alice \u00b7 10.0.0.2:9994 (2 unread)",
                                      "\u25cf Bob \u00b7 10.0.0.2:9994 (1 unread)"}));
  select_contact_at(s, 1);  // choosing another contact in the background reads nothing
  EXPECT_EQ(unread_total(s), 3u);

  // Focus reads just the thread now selected: Bob's single line goes, 3 becomes 2, and Alice's two
  // lines stay unread.
  set_focused(s, true);  // Bob's thread is on screen now
  EXPECT_EQ(unread_total(s), 2u);
  EXPECT_EQ(window_title(unread_total(s)), "Korvane (2)");
  // With the focus held, selecting a contact reads its thread at once, taking the total from 2 to
  // 0.
  select_contact_at(s, 0);
  EXPECT_EQ(unread_total(s), 0u);
  EXPECT_EQ(window_title(0), "Korvane");

  set_focused(s, false);  // losing the focus marks nothing
  EXPECT_EQ(unread_total(s), 0u);
  // The call inside the assertion also files the message, so the count of 1 below depends on this
  // line. Alice is still selected, yet a notice is due because the focus is gone.
  EXPECT_FALSE(arrive(s, {"net1", "aaaa000001", "Alice", "four", 8}) == std::nullopt);
  EXPECT_EQ(unread_total(s), 1u);
}

TEST(ChatAttention, TheNotificationNamesTheSenderAsTheThreadDoesAndShowsCleanedText) {
  struct Case {
    const char* what;
    ChatIncoming message;
    std::string trust;
    std::string title, body;
  };
  const std::string long_text(300, 'x');
  // In the stranger's name, the line break and the direction override together give a single
  // replacement mark. The literal with \x07 is split because a hex escape takes in every hex digit
  // after it, and "b" is one.
  const Case cases[] = {
      {"a contact: the saved name, not the one sent",
       {"net1", "bbbb000002", "The Bank", "hello", 5},
       "",
       "Bob",
       "hello"},
      {"a stranger is marked", {"net1", "cccc000003", "Alice", "it's me", 5}, "", "Alice (not a contact)", "it's me"},
      {"a stranger's name can't break the title",
       {"net1", "cccc000003", "Eve\n\u202eevil", "x", 5},
       "",
       "Eve\ufffdevil (not a contact)",
       "x"},
      {"a stranger without a name: its ID",
       {"net1", "cccc000003", "  ", "x", 5},
       "",
       "cccc000003 (not a contact)",
       "x"},
      {"the line's worth leads the text",
       {"net1", "bbbb000002", "Bob", "pay now", 5},
       "unverified",
       "Bob",
       "(unverified) pay now"},
      {"only the first line, control characters replaced",
       {"net1", "bbbb000002", "Bob",
        "a\x07"
        "b\nsecond",
        5},
       "",
       "Bob",
       "a\ufffdb \u2026"},
      {"a long text is cut", {"net1", "bbbb000002", "Bob", long_text, 5}, "", "Bob", std::string(200, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    // The window is focused on Alice's thread, and every message here goes to Bob or to a
    // stranger, so a notice is due in each case.
    WindowState s = window_showing_alice(true);
    const auto notice = arrive(s, c.message, c.trust);
    ASSERT_TRUE(notice) << c.what;
    EXPECT_EQ(notice->title, c.title) << c.what;
    EXPECT_EQ(notice->body, c.body) << c.what;
  }
}

TEST(ChatAttention, WithTextTurnedOffTheNotificationCountsInsteadOfQuoting) {
  WindowState s = window_showing_alice(true);
  // The one field set here is the show-text switch; the default used by the other tests leaves it
  // on.
  const MessageNoticeSettings hidden{false};
  const auto first = arrive(s, {"net1", "bbbb000002", "Bob", "the secret", 5}, "", hidden);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Bob");
  EXPECT_EQ(first->body, "New message");
  // The same window state is used again, so Bob's thread now holds two unread lines and the body
  // counts both.
  const auto second = arrive(s, {"net1", "bbbb000002", "Bob", "another secret", 6}, "", hidden);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "2 new messages");
  EXPECT_EQ(second->tag, first->tag);  // one notification per conversation, updated
}

TEST(ChatAttention, SettingsFileTurnsTextOffOnlyWithAPlainFalse) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"not json", true},
      {"[false]", true},
      {"{}", true},
      {R"({"messageText": true})", true},
      {R"({"messageText": "false"})", true},
      {R"({"messageText": 0})", true},
      {R"({"messageText": false})", false},
      {R"({"service": false, "messageText": false})", false},
  };
  // Text is hidden for a JSON boolean false alone. The string "false", the number 0, an array and
  // unparsable input all keep it shown, and an unrelated key beside it changes nothing.
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(parse_message_notice_settings(text).show_text, shown) << text;
  }
  // A file that can't be opened gives the same default as an empty one.
  EXPECT_TRUE(read_message_notice_settings("/nonexistent/notices.json").show_text);
}

}  // namespace
}  // namespace korvane::secure_chat::window
