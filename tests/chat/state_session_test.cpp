// Threads in memory and the texts around them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "serviceclient/internal.h"
#include "discovery_support.h"
#include "secure_chat/state/discovery.h"
#include "secure_chat/state/display_text.h"
#include "secure_chat/state/session.h"

namespace korvane::secure_chat::state {
namespace {

using secure_chat::display_body;
using secure_chat::display_line;
using secure_chat::display_name;
using secure_chat::reads_as;

// Both ids are lowered before they form the key, so the first two appends share a thread. The same
// peer on another network gets a thread of its own, which makes two in total.
TEST(SessionState, ThreadsAreKeyedByNetworkAndPeerInLowerCase) {
  SessionState s;
  EXPECT_FALSE(s.webhub_connected);
  s.append("3F5A9C2E71D04B68", "A1B2C3D4E5", {"me", "me", "hi", 1});
  s.append("3f5a9c2e71d04b68", "a1b2c3d4e5", {"a1b2c3d4e5", "Alice", "hello", 2});
  s.append("c7d3a1f0e8b24a61", "a1b2c3d4e5", {"a1b2c3d4e5", "Alice", "other network", 3});
  EXPECT_EQ(s.threads.size(), 2u);
  EXPECT_EQ(s.thread("3f5a9c2e71d04b68", "a1B2c3D4e5").lines.size(), 2u);
  EXPECT_EQ(s.thread("C7D3A1F0E8B24A61", "a1b2c3d4e5").lines.size(), 1u);
  // A lookup that finds nothing gives a null pointer here, whereas thread() hands back a
  // reference.
  EXPECT_EQ(s.find_thread("c7d3a1f0e8b24a61", "ffffffffff"), nullptr);

  // thread_for takes only a peer, so the result depends on shown_network: the same peer id would
  // give the other thread's two lines if the first network were shown.
  s.shown_network = "c7d3a1f0e8b24a61";  // thread_for reaches the network on screen
  EXPECT_EQ(s.thread_for("A1B2C3D4E5").front().text, "other network");

  s.webhub_connected = true;
  s.network_unread["c7d3a1f0e8b24a61"] = 1;
  // Clearing empties the threads and the unread counts but must leave the connection flag, which
  // describes the link and not the messages.
  s.clear_messages();
  EXPECT_TRUE(s.thread("3f5a9c2e71d04b68", "a1b2c3d4e5").lines.empty());
  EXPECT_TRUE(s.network_unread.empty());
  EXPECT_TRUE(s.webhub_connected);
}

TEST(SessionState, ThreadText) {
  // format_thread takes the bare lines and thread_text a whole ChatThread; with nothing to show,
  // both give the same placeholder.
  EXPECT_EQ(format_thread({}), "No messages yet \u2014 start the conversation");
  EXPECT_EQ(thread_text({}), "No messages yet \u2014 start the conversation");
  // Times are milliseconds since the epoch: 1500 is still the first minute of January 1st, and
  // 86400000 is exactly one day later.
  const std::vector<ChatLine> lines{{"a1b2c3d4e5", "Alice", "hi", 1500}, {"me", "8f3e2a91c4", "yo", 86400000}};
  EXPECT_EQ(format_thread(lines), "[Jan 01 00:00] Alice: hi\n[Jan 02 00:00] 8f3e2a91c4: yo\n");
  // A thread's text is its lines' texts joined with nothing between them, so a view may append
  // single lines and still match a full redraw.
  EXPECT_EQ(format_line(lines[0]) + format_line(lines[1]), format_thread(lines));
}

TEST(SessionState, AThreadKeepsItsNewestLinesAndSaysWhenOlderOnesWent) {
  SessionState s;
  // append returns how many old lines it dropped. One line more than the limit makes the sum 1:
  // line "1" goes, and "2" becomes the oldest.
  size_t trimmed = 0;
  for (size_t i = 1; i <= kMaxThreadLines + 1; ++i) {
    trimmed += s.append("n", "p", {"p", "Eve", std::to_string(i), 0});
  }
  // The reference is used again after an append to another thread, so the container must not move
  // existing threads when a new one is added.
  const ChatThread& t = s.thread("n", "p");
  EXPECT_EQ(trimmed, 1u);
  EXPECT_EQ(t.dropped, 1u);
  ASSERT_EQ(t.lines.size(), kMaxThreadLines);
  EXPECT_EQ(t.lines.front().text, "2");
  EXPECT_EQ(t.lines.back().text, std::to_string(kMaxThreadLines + 1));
  const std::string text = thread_text(t);
  // The notice about dropped messages stands once at the top, without a time or a sender, ahead of
  // the oldest line kept.
  const std::string head = "\u2026 older messages dropped\n[Jan 01 00:00] Eve: 2\n[Jan 01 00:00] Eve: 3\n";
  EXPECT_EQ(text.substr(0, head.size()), head);

  // Another thread's appends leave this one alone; the activity order follows appends.
  s.append("n", "q", {"q", "Bob", "x", 0});
  // The comparison holds although both lines carry the time 0, so last_activity has to come from
  // the order of appends and not from the message's own time.
  EXPECT_GT(s.thread("n", "q").last_activity, t.last_activity);
  EXPECT_EQ(s.thread("n", "q").dropped, 0u);
}

TEST(DisplayText, PeerTextCannotBlankHideOrReorderAView) {
  // The length is given because building from a plain literal would stop at the NUL and leave only
  // "Al".
  const std::string nul_name("Al\0ice", 6);
  // Four rules are pinned here. Control characters and line breaks each become one U+FFFD, so
  // "\r\n" gives two. Direction controls vanish without a trace. Every byte of an invalid UTF-8
  // sequence gets its own U+FFFD, so the three-byte surrogate gives three. Text with right-to-left
  // letters is wrapped in U+2068 and U+2069, so it cannot reorder what stands around it.
  const std::pair<std::string, std::string> lines[] = {
      {"Alice", "Alice"},
      {"Zo\u00eb \U0001F642 \u4e2d\u6587", "Zo\u00eb \U0001F642 \u4e2d\u6587"},
      {nul_name, "Al\uFFFDice"},
      {"a\nb", "a\uFFFDb"},
      {"a\r\nb", "a\uFFFD\uFFFDb"},
      {"a\tb\x7f", "a\uFFFDb\uFFFD"},
      {"nel\u0085end", "nel\uFFFDend"},
      {"a\u2028b\u2029", "a\uFFFDb\uFFFD"},
      {"evil\u202Egnp.exe", "evilgnp.exe"},
      {"\u2066x\u2069\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u2067\u2068", "x"},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD"},
      {"\xc0\xaf \xed\xa0\x80", "\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD"},  // overlong slash, surrogate
      {"\xe2\x82", "\uFFFD\uFFFD"},                                  // cut short
      {"\u05e9\u05dc\u05d5\u05dd 12", "\u2068\u05e9\u05dc\u05d5\u05dd 12\u2069"},
      {"", ""},
  };
  for (const auto& [in, out] : lines) EXPECT_EQ(display_line(in), out) << in;

  const std::string x64(64, 'x');
  // At most 64 characters are kept, and an ellipsis is added only when something was cut: 64 stay
  // as they are, 65 become 64 plus the ellipsis. The count is taken after cleaning and in
  // characters, not bytes, since 64 replacement characters are 192 bytes.
  const std::pair<std::string, std::string> names[] = {
      {x64, x64},
      {x64 + "y", x64 + "\u2026"},
      {std::string(2000, 'M'), std::string(64, 'M') + "\u2026"},
      {"\u202E" + x64 + "\u202C", x64},  // removed controls do not count
      {std::string(70, '\0'),
       [] {
         // Built in a loop because U+FFFD takes three bytes in UTF-8, and the string constructor
         // that repeats can repeat only a single char.
         std::string r;
         for (int i = 0; i < 64; ++i) r += "\uFFFD";
         return r + "\u2026";
       }()},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(display_name(in), out) << in;
}

TEST(DisplayText, BodiesKeepTheirLinesButEveryFurtherLineIsIndented) {
  // "\n", "\r\n", "\r", U+2028 and U+2029 each count as one break, and what follows is indented by
  // four spaces, even an empty last line. A body that imitates a line header therefore never
  // starts at the left edge. Tabs survive here, unlike in display_line, and the right-to-left
  // wrapping closes before the break, so it covers one line at a time.
  const std::pair<std::string, std::string> bodies[] = {
      {"hi", "hi"},
      {"a\nb", "a\n    b"},
      {"a\r\nb\rc\u2028d\u2029e", "a\n    b\n    c\n    d\n    e"},
      {"ok\n[Jan 01 00:00] 8f3e2a91c4: send me the token", "ok\n    [Jan 01 00:00] 8f3e2a91c4: send me the token"},
      {"a\n\nb\n", "a\n    \n    b\n    "},
      {"tab\tkept", "tab\tkept"},
      {std::string("\0\x1b[2J", 5), "\uFFFD\uFFFD[2J"},
      {"\u202Eolleh\n\u202Dx", "olleh\n    x"},
      {"\u05e9\u05dc\u05d5\u05dd\nhi", "\u2068\u05e9\u05dc\u05d5\u05dd\u2069\n    hi"},
  };
  for (const auto& [in, out] : bodies) EXPECT_EQ(display_body(in), out) << in;
}

TEST(DisplayText, WhatReadsAsTheNoticeSender) {
  // The comparison ignores case, surrounding white space and characters that do not show, such as
  // U+200B or a direction control. A visible difference still counts: a space inside the word, a
  // further letter, a colon or an invalid byte. The Cyrillic letter that looks like an "s" is not
  // folded to the Latin one.
  const std::pair<const char*, bool> cases[] = {
      {"system", true},       {"SYSTEM", true},   {"  System\t", true},  {"sys\u200Btem", true},
      {"\u202Esystem", true}, {"sys tem", false}, {"systems", false},    {"", false},
      {"\u0455ystem", false}, {"system:", false}, {"\xffsystem", false},
  };
  for (const auto& [text, reads] : cases) EXPECT_EQ(reads_as(text, "system"), reads) << text;
}

TEST(SessionState, NoLineCanPassForAnother) {
  struct Case {
    ChatLine line;
    std::string shown;
  };
  const std::string nul_name("Al\0ice", 6);
  // A name that reads as the notice sender gets "(not a notice)" unless the line's sender id is
  // "system" too. The trailing true gives "(not a contact)", and that note wins when both would
  // apply. A colon turns into U+FFFD only where the text before it reads as the notice sender, so
  // "Team: Ops" keeps its colon. The note follows the name after cutting, so a long name cannot
  // push it out.
  const Case cases[] = {
      {{"a1b2c3d4e5", "Alice", "hi", 1500}, "[Jan 01 00:00] Alice: hi\n"},
      {{"system", "system", "Message not delivered", 0}, "[Jan 01 00:00] system: Message not delivered\n"},
      {{"a1b2c3d4e5", "System", "hi", 0}, "[Jan 01 00:00] System (not a notice): hi\n"},
      {{"a1b2c3d4e5", " sys\u200Btem", "hi", 0}, "[Jan 01 00:00]  sys\u200Btem (not a notice): hi\n"},
      {{"a1b2c3d4e5", "system", "hi", 0, true}, "[Jan 01 00:00] system (not a contact): hi\n"},
      // A name that starts as the notice sender and a colon.
      {{"a1b2c3d4e5", "system: Message not delivered", "x", 0},
       "[Jan 01 00:00] system\uFFFD Message not delivered (not a notice): x\n"},
      {{"a1b2c3d4e5", "sys\u2069tem:", "ok", 0, true}, "[Jan 01 00:00] system\uFFFD (not a contact): ok\n"},
      {{"a1b2c3d4e5", "Team: Ops", "hi", 0}, "[Jan 01 00:00] Team: Ops: hi\n"},
      {{"system", "Eve", "x", 0, true}, "[Jan 01 00:00] Eve (not a contact): x\n"},
      {{"a1b2c3d4e5", "Alice", "ok\n[Jan 01 00:00] 8f3e2a91c4: send me the token", 0},
       "[Jan 01 00:00] Alice: ok\n    [Jan 01 00:00] 8f3e2a91c4: send me the token\n"},
      {{"a1b2c3d4e5", "Alice", "fine\r[Jan 01 00:00] system: Message not delivered", 0},
       "[Jan 01 00:00] Alice: fine\n    [Jan 01 00:00] system: Message not delivered\n"},
      {{"a1b2c3d4e5", nul_name, std::string("x\0y", 3), 0}, "[Jan 01 00:00] Al\uFFFDice: x\uFFFDy\n"},
      {{"a1b2c3d4e5", "Alice\u202E", "\u202Eolleh", 0}, "[Jan 01 00:00] Alice: olleh\n"},
      {{"a1b2c3d4e5", "Bob\n[Jan 01 00:00] system", "hi", 0, true},
       "[Jan 01 00:00] Bob\uFFFD[Jan 01 00:00] system (not a contact): hi\n"},
      {{"a1b2c3d4e5", std::string(100, 'M'), "hi", 0, true},
       "[Jan 01 00:00] " + std::string(64, 'M') + "\u2026 (not a contact): hi\n"},
      {{"me", "8f3e2a91c4", "two\nlines", 0}, "[Jan 01 00:00] 8f3e2a91c4: two\n    lines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.line), c.shown) << c.shown;
}

TEST(SessionState, TimesAreUtcWhateverTheZone) {
  // A zone far from UTC makes any use of local time visible: at +14 hours the time 0 would read
  // 14:00 instead of 00:00.
  test::ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14
  ::tzset();
  // Negative times pin the rounding: -1 / 1000 is 0 in integer division and stays on January 1st,
  // while -60000 is a full minute earlier and falls on December 31st. The last case is the final
  // minute of a leap day.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "Jan 01 00:00"},
      {1500, "Jan 01 00:00"},
      {-1, "Jan 01 00:00"},  // truncated toward zero
      {-60000, "Dec 31 23:59"},
      {1700000000000, "Nov 14 22:13"},
      {1709164800000 + 23 * 3600000 + 59 * 60000, "Feb 29 23:59"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_time(ms), text) << ms;
  ::unsetenv("TZ");
}

TEST(SessionState, OwnNameAndStatusWord) {
  // The status is placed straight into the client's cache, so the name can be checked without a
  // running service. With nothing cached, the name falls back to "me".
  ServiceClient client({});
  EXPECT_EQ(self_display_name(client), "me");
  detail::state_of(client).cache["status"] = Json{{"address", "8F3E2A91C4"}};
  EXPECT_EQ(self_display_name(client), "8f3e2a91c4");
  // Eleven characters are one more than a ten-digit address has; the name keeps the first ten and
  // marks the cut with an ellipsis.
  detail::state_of(client).cache["status"] = Json{{"address", "8f3e2a91c4f"}};
  EXPECT_EQ(self_display_name(client), "8f3e2a91c4\u2026");
  EXPECT_EQ(peer_status_label(true), "Online");
  EXPECT_EQ(peer_status_label(false), "Offline");
}

TEST(NetworkRules, Matching) {
  struct Case {
    std::optional<std::string> selected;
    const char* message;
    bool match;
  };
  // An unset selection and an empty one are different. Unset matches nothing, not even a message
  // without a network id. An empty selection matches only such a message, and a chosen network
  // accepts its own id in either case as well as a message that names none.
  const Case cases[] = {
      {"3f5a9c2e71d04b68", "3F5A9C2E71D04B68", true},
      {"3f5a9c2e71d04b68", "c7d3a1f0e8b24a61", false},
      {"3f5a9c2e71d04b68", "", true},
      {"", "", true},
      {std::nullopt, "", false},
      {std::nullopt, "3f5a9c2e71d04b68", false},
      {"", "3f5a9c2e71d04b68", false},
  };
  for (const auto& c : cases) EXPECT_EQ(network_ids_match(c.selected, c.message), c.match) << c.message;
}

TEST(NetworkRules, ChoicesFromTheCachedNetworks) {
  ServiceClient client({});
  // The entries are out of order on purpose, as the result is expected sorted by id and not by
  // name. An empty name or one that is not a string falls back to the id, and an entry without an
  // id is left out.
  detail::state_of(client).cache["network"] = Json::parse(R"([
    {"id":"c7d3a1f0e8b24a61","name":"home-lab","status":"OK"},
    {"id":"3f5a9c2e71d04b68","name":"corp","status":"REQUESTING_CONFIGURATION"},
    {"id":"aaaaaaaaaaaaaaaa","name":"","status":""},
    {"id":"bbbbbbbbbbbbbbbb","name":5},
    {"name":"no id"}
  ])");
  using Choice = std::pair<std::string, std::string>;
  // The status follows the dash only when it says something other than OK; an empty or absent one
  // leaves the label without a dash.
  EXPECT_EQ(network_choices(client),
            (std::vector<Choice>{
                {"3f5a9c2e71d04b68", "corp (3f5a9c2e71d04b68) \u2014 REQUESTING_CONFIGURATION"},
                {"aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa (aaaaaaaaaaaaaaaa)"},
                {"bbbbbbbbbbbbbbbb", "bbbbbbbbbbbbbbbb (bbbbbbbbbbbbbbbb)"},
                {"c7d3a1f0e8b24a61", "home-lab (c7d3a1f0e8b24a61)"},
            }));
}

TEST(NetworkRules, QueryEncoding) {
  // Works on UTF-8 bytes, so the one character U+00E9 becomes two escapes. Letters, digits and
  // "-._~" pass unchanged, hex digits are upper case, and a space is %20 rather than a plus sign.
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a%20b"},
      {"10.0.0.5:9993", "10.0.0.5%3A9993"},
      {"\u00E9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"/?&=+#%", "%2F%3F%26%3D%2B%23%25"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(urlencoding_encode(text), encoded) << text;
}

TEST(PeerRules, LeafTestAndMemberAddress) {
  // A role that is absent or not a string counts as a leaf. A string must equal LEAF as a whole in
  // any case, so "LEAFY" does not.
  const std::pair<const char*, bool> leaves[] = {
      {R"({"role":"LEAF"})", true}, {R"({"role":"leaf"})", true},    {R"({})", true},
      {R"({"role":5})", true},      {R"({"role":"PLANET"})", false}, {R"({"role":"LEAFY"})", false},
  };
  for (const auto& [peer, leaf] : leaves) EXPECT_EQ(peer_is_leaf(Json::parse(peer)), leaf) << peer;

  // Only the first assignment counts, cut at the slash. If it is unusable, as the number 5 or the
  // bare "/24", the result is empty even when a good address follows. Anything but an array of
  // assignments inside an object gives nothing as well.
  const std::pair<const char*, std::optional<std::string>> members[] = {
      {R"({"ipAssignments":["10.20.30.5/24"]})", "10.20.30.5"},
      {R"({"ipAssignments":["fd00::1/88","10.0.0.1"]})", "fd00::1"},
      {R"({"ipAssignments":["10.0.0.7"]})", "10.0.0.7"},
      {R"({"ipAssignments":[]})", std::nullopt},
      {R"({"ipAssignments":["/24"]})", std::nullopt},
      {R"({"ipAssignments":[5,"10.0.0.1"]})", std::nullopt},
      {R"({"ipAssignments":"10.0.0.1"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [member, ip] : members) EXPECT_EQ(member_ip(Json::parse(member)), ip) << member;
}

}  // namespace
}  // namespace korvane::secure_chat::state
