// The dialogs' decisions, without a display.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "about/about_text.h"
#include "join/network_id.h"

namespace korvane {
namespace {

// Tests the text decisions behind two dialogs: turning typed input into a network ID and a join
// line, and composing the about text. The filter cases run raw input through network_id_entered,
// then feed the cleaned result to the completeness check and back into the filter. The about cases
// split the text into lines and compare by position, so an extra or missing line near the top
// shifts what follows and fails.
struct FilterCase {
  std::string raw;
  std::string cleaned;
  bool complete;
};

TEST(JoinFilter, KeepsLowerCaseHexDigitsUpTo16) {
  // Cleaning lowers the case, drops what is not a hex digit and stops at 16: "0x1F" loses its x
  // and gives "01f", too short to be complete. Some literals are split because a hex escape
  // swallows the hex digits that follow it. The embedded NUL needs the explicit length 3, or the
  // string would end after "a".
  const std::vector<FilterCase> cases = {
      {"", "", false},
      {"abcdef0123456789", "abcdef0123456789", true},
      {"ABCDEF0123456789", "abcdef0123456789", true},
      {"8056-c2e2 1c00-0001", "8056c2e21c000001", true},
      {"0123456789abcdef0123", "0123456789abcdef", true},
      {"0123456789abcde", "0123456789abcde", false},
      {"ghijklmnopqrstuvwxyz", "", false},
      {"0x1F", "01f", false},
      {"\t12 34\n", "1234", false},
      {"\xC3\xB1"
       "1\xC3\xA9"
       "2",
       "12", false},  // n and e with accents
      {"\xEF\xBC\xA1\xEF\xBC\xA2"
       "c",
       "c", false},  // full-width A and B
      {"\xFF\xFE"
       "AB\xC3",
       "ab", false},  // invalid UTF-8
      {std::string("a\0b", 3), "ab", false},
      {"a-b-c-d-e-f-0-1-2-3-4-5-6-7-8-9-a", "abcdef0123456789", true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE("raw: " + c.raw);
    const NetworkIdEntered id = network_id_entered(c.raw);
    EXPECT_EQ(id.raw, c.raw);
    EXPECT_EQ(id.cleaned, c.cleaned);
    EXPECT_EQ(is_complete_network_id(id.cleaned), c.complete);
    EXPECT_EQ(clean_network_id(id.cleaned), id.cleaned) << "filtering twice changes nothing";
  }
}

TEST(JoinFilter, OnlyCleanedIdsAreComplete) {
  // The check does no cleaning of its own: 16 characters fail for upper case or for a g, and 17
  // valid digits fail on length.
  EXPECT_FALSE(is_complete_network_id("ABCDEF0123456789"));
  EXPECT_FALSE(is_complete_network_id("abcdef012345678g"));
  EXPECT_FALSE(is_complete_network_id("abcdef0123456789a"));
}

TEST(JoinFilter, ResultLineIs24Bytes) {
  const std::string line = join_result_line("8056c2e21c000001");
  EXPECT_EQ(line, "!!!JOIN8056c2e21c000001\n");
  // 7 characters of prefix, 16 digits and the newline make 24.
  EXPECT_EQ(line.size(), 24u);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline yields no extra empty entry for a final newline, so the last element is the last
  // component line.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(AboutText, FixedLinesAroundTheComponentList) {
  const struct {
    std::string service, shown;
  } cases[] = {
      {"1.14.2", "Service: Korvane 1.14.2"},
      {"???", "Service: version not known"},
      {"", "Service: version not known"},
      // A service's text cannot add lines of its own.
      {"1.0\nKorvane UI 9.9", "Service: Korvane 1.0\uFFFDKorvane UI 9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("service version: " + c.service);
    const std::string text = about_text("0.4.1", c.service);
    ASSERT_EQ(text.front(), '\n');
    ASSERT_EQ(text.back(), '\n');
    const std::vector<std::string> l = lines_of(text);
    // Stops the test on a short text, because indexes up to 11 are read below.
    ASSERT_GE(l.size(), 12u);
    EXPECT_EQ(l[0], "");
    EXPECT_EQ(l[1], "Korvane UI 0.4.1");
    EXPECT_EQ(l[2], "Desktop System Tray UI");
    EXPECT_EQ(l[3], c.shown);
    EXPECT_NE(l[4].find("Copyright"), std::string::npos);
    EXPECT_EQ(l[5], "");
    EXPECT_NE(l[6].find("MIT License"), std::string::npos);
    EXPECT_EQ(l[7], "");
    EXPECT_EQ(l[8], "This UI application contains the following additional open source software:");
    EXPECT_EQ(l[9], "");
    for (std::size_t i = 10; i < l.size(); ++i) {
      // rfind from position 0 can match at the very start only, which makes this a prefix test.
      EXPECT_EQ(l[i].rfind(" * ", 0), 0u) << l[i];
      EXPECT_NE(l[i].find("https://"), std::string::npos) << l[i];
    }
    EXPECT_NE(l[10].find("appindicator"), std::string::npos) << "the tray layer comes first";
    EXPECT_NE(l[11].find("GTK"), std::string::npos) << "then the widget toolkit";
  }
}

}  // namespace
}  // namespace korvane
