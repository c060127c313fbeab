// The store's operations on a real database file: what goes in comes back,
// pages meet without gaps or overlaps, and everything survives a reopen.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history_support.h"
#include "test_support/temp_dir.h"

namespace korvane::test {
namespace {

using history::DeliveryState;
using history::DuplicatePolicy;
using history::HistoryStore;
using history::StoredLine;
using history::ThreadKey;

// Checks HistoryStore against a SQLite file in a temporary directory. Tests fill the store through
// append, using lines built by incoming and outgoing, and compare what the read calls give back.
// The row ids returned by append tie the steps together: they serve as expected page contents, as
// paging anchors and as targets for state updates. Tests about persistence let go of the first
// store before opening the same path again, so the second one can only know what reached the file.
constexpr const char* kNet = "8056c2e21c000001";
constexpr const char* kOtherNet = "8056c2e21c000002";
constexpr const char* kPeer = "0123456789";
constexpr const char* kOtherPeer = "abcdef0123";

// GoogleTest builds a new fixture object for each test, so no test sees another's database, while
// repeated open() calls within one test reach the same file.
class HistoryStoreTest : public ::testing::Test {
 protected:
  // A store living in memory could pass many of these checks without touching the file, so that
  // case marks the test as failed and prints the reason from the open report.
  std::unique_ptr<HistoryStore> open() {
    auto opened = history::open_history(path_);
    EXPECT_FALSE(opened.store->in_memory()) << opened.report.reason;
    return std::move(opened.store);
  }
  // Keeps the order the store returned. A failed read arrives as nullopt, and value() then throws,
  // so a failure cannot pass for an empty page.
  std::vector<int64_t> ids(const std::optional<std::vector<StoredLine>>& lines) {
    std::vector<int64_t> out;
    for (const auto& line : lines.value()) out.push_back(line.row_id);
    return out;
  }

  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from dir_.
  TempDir dir_{"korvane-history"};
  std::string path_ = dir_ / "home/secure_chat_history.sqlite3";
};

TEST_F(HistoryStoreTest, ReopenKeepsEveryLineStateAndUnreadCount) {
  std::vector<StoredLine> before_a, before_b;
  std::vector<history::ThreadUnread> unread_before;
  {
    // This store lives only until the end of the inner block, so the open() after it starts from
    // the file and not beside a live connection.
    auto store = open();
    auto in = incoming(kNet, kPeer, 1000, "hello");
    in.message_id = "m-1";
    in.verification = "unverified";
    store->append(in);
    const auto sent = store->append(outgoing(kNet, kPeer, 2000, "hi back"));
    store->append(outgoing(kNet, kPeer, 3000, "are you there?", DeliveryState::NotDelivered));
    // State and unread keep NewLine's defaults here. The count of 1 expected from mark_read below
    // shows that a notice does not count as unread.
    history::NewLine notice;
    notice.thread = {kNet, kPeer};
    notice.direction = history::Direction::Notice;
    notice.sender_id = "system";
    notice.sender_name = "system";
    notice.at_ms = 3001;
    notice.text = "Message not delivered";
    store->append(notice);
    store->append(incoming(kNet, kOtherPeer, 4000, "from b 1"));
    store->append(incoming(kNet, kOtherPeer, 4001, "from b 2"));
    ASSERT_EQ(store->set_state(sent->row_id, DeliveryState::Relayed), 1);
    before_b = store->newest({kNet, kOtherPeer}, 100).value();
    // Only "hello" is unread in this thread, hence 1. The two lines from the other peer stay
    // unread and make up the total of 2 expected after the reopen.
    ASSERT_EQ(store->mark_read({kNet, kPeer}), 1);
    // Taken after set_state and mark_read, so the snapshot holds the final state of the thread and
    // the reopened store has to match those updates too.
    before_a = store->newest({kNet, kPeer}, 100).value();
    unread_before = store->unread_counts().value();
  }
  auto store = open();
  EXPECT_EQ(store->newest({kNet, kPeer}, 100), before_a);
  EXPECT_EQ(store->newest({kNet, kOtherPeer}, 100), before_b);
  EXPECT_EQ(store->unread_counts(), unread_before);
  EXPECT_EQ(store->unread_total(), 2);
  // The snapshots could agree and both be wrong, so the checks from here on compare with literal
  // values. The size is asserted first because the indexing below relies on it.
  ASSERT_EQ(before_a.size(), 4u);
  EXPECT_EQ(before_a[0].message_id, "m-1");
  EXPECT_EQ(before_a[0].verification, "unverified");
  EXPECT_EQ(before_a[1].state, DeliveryState::Relayed);
  EXPECT_EQ(before_a[2].state, DeliveryState::NotDelivered);
  EXPECT_EQ(before_a[3].direction, history::Direction::Notice);
  EXPECT_EQ(before_a[1].message_id, std::nullopt);
}

TEST_F(HistoryStoreTest, TextsComeBackByteForByte) {
  auto store = open();
  // The explicit length of 10 (3 + 1 + 6) keeps the NUL and what follows; built from the bare
  // literal, the string would end after "nul". The other entries cover invalid UTF-8, a quote that
  // would end an SQL literal, a four-byte character with a newline, one mebibyte of text and the
  // empty string.
  const std::vector<std::string> texts = {
      std::string("nul\0inside", 10),         "\xff\xfe not UTF-8 \xc3", "'); DROP TABLE chat_lines; --",
      "emoji \xf0\x9f\x98\x80 and\nnew line", std::string(1 << 20, 'x'), "",
  };
  // Times rise with the index, so the lines come back in the order of texts and can be compared
  // index by index.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto line = incoming(kNet, kPeer, static_cast<int64_t>(i), texts[i]);
    line.sender_name = texts[i];
    ASSERT_TRUE(store->append(line)) << i;
  }
  const auto lines = store->newest({kNet, kPeer}, 100).value();
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(lines[i].text, texts[i]) << i;
    EXPECT_EQ(lines[i].sender_name, texts[i]) << i;
  }
}

TEST_F(HistoryStoreTest, PagesMeetAtTheirBoundaries) {
  auto store = open();
  std::vector<int64_t> thread;
  for (int i = 0; i < 25; ++i) {
    thread.push_back(store->append(incoming(kNet, kPeer, i, "line " + std::to_string(i)))->row_id);
    // Lines of other threads in between must never show up in this one.
    store->append(incoming(kNet, kOtherPeer, i, "other"));
    store->append(incoming(kOtherNet, kPeer, i, "other network"));
  }
  auto slice = [&](size_t from, size_t to) { return std::vector<int64_t>(thread.begin() + from, thread.begin() + to); };
  const ThreadKey key{kNet, kPeer};
  // The key is compared ignoring case.
  const ThreadKey upper{"8056C2E21C000001", "0123456789"};

  EXPECT_EQ(ids(store->newest(key, 10)), slice(15, 25));
  EXPECT_EQ(ids(store->newest(upper, 10)), slice(15, 25));
  EXPECT_EQ(ids(store->older_than(key, thread[15], 10)), slice(5, 15));
  EXPECT_EQ(ids(store->older_than(key, thread[5], 10)), slice(0, 5));
  EXPECT_EQ(ids(store->older_than(key, thread[0], 10)), slice(0, 0));
  EXPECT_EQ(ids(store->newest(key, 25)), slice(0, 25));
  EXPECT_EQ(ids(store->newest(key, 1000)), slice(0, 25));
  // A limit of zero is a successful read of nothing; a failed one would throw inside ids.
  EXPECT_EQ(ids(store->newest(key, 0)), slice(0, 0));
  // The anchor need not be an existing row. An id beyond the last line acts as the end of the
  // thread, so three lines back from it are 22 to 24.
  EXPECT_EQ(ids(store->older_than(key, thread[24] + 1000, 3)), slice(22, 25));
  EXPECT_EQ(ids(store->newest({kNet, "ffffffffff"}, 10)), slice(0, 0));

  // Walking back page by page visits every line once, in order.
  std::vector<int64_t> walked = ids(store->newest(key, 7));
  // With 25 lines and pages of 7, the walk starts with 18 to 24, then prepends 11 to 17, 4 to 10
  // and the short page 0 to 3. Only the empty page after that ends the loop.
  while (true) {
    auto page = ids(store->older_than(key, walked.front(), 7));
    if (page.empty()) break;
    walked.insert(walked.begin(), page.begin(), page.end());
  }
  EXPECT_EQ(walked, thread);
}

// A line with a message id is matched by that id within its thread; one without is matched by
// sender, time and text. There is no fallback from the first rule to the second: the last case has
// the content of plain_row but a new id, and counts as no duplicate.
TEST_F(HistoryStoreTest, DuplicatesByMessageIdElseBySenderTimeAndText) {
  auto store = open();
  auto base = incoming(kNet, kPeer, 5000, "same text");
  auto with_id = base;
  with_id.message_id = "id-7";
  const int64_t plain_row = store->append(base)->row_id;
  // The stored copy differs from base in text and time, so a later match with id_row can come only
  // from the message id. The lambda changes a copy, which leaves with_id with the text and time of
  // base.
  const int64_t id_row = store
                             ->append([&] {
                               auto l = with_id;
                               l.text = "first copy";
                               l.at_ms = 1;
                               return l;
                             }())
                             ->row_id;

  struct Case {
    const char* name;
    std::function<void(history::NewLine&)> change;
    std::optional<int64_t> duplicate_of;
  };
  const std::vector<Case> cases = {
      {"identical", [](auto&) {}, plain_row},
      {"upper-case key", [](auto& l) { l.thread.network_id = "8056C2E21C000001"; }, plain_row},
      {"other time", [](auto& l) { l.at_ms += 1; }, std::nullopt},
      {"other sender", [](auto& l) { l.sender_id = "9999999999"; }, std::nullopt},
      {"other text", [](auto& l) { l.text += "!"; }, std::nullopt},
      {"other thread", [](auto& l) { l.thread.peer_id = kOtherPeer; }, std::nullopt},
      {"other network", [](auto& l) { l.thread.network_id = kOtherNet; }, std::nullopt},
      {"same message id, other text and time", [](auto& l) { l.message_id = "id-7"; }, id_row},
      {"same message id in another thread",
       [](auto& l) {
         l.message_id = "id-7";
         l.thread.peer_id = kOtherPeer;
       },
       std::nullopt},
      {"new message id, same content", [](auto& l) { l.message_id = "id-8"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of base, so the changes do not add up.
    auto line = base;
    c.change(line);
    EXPECT_EQ(store->find_duplicate(line), c.duplicate_of) << c.name;
  }

  // Skip stores nothing for a repeat and hands back the first row; Keep stores it.
  const auto repeated = store->append(with_id, DuplicatePolicy::Skip);
  EXPECT_EQ(repeated, (history::Appended{id_row, true}));
  const auto kept = store->append(base, DuplicatePolicy::Keep);
  EXPECT_FALSE(kept->duplicate);
  // The three are plain_row, id_row and the line stored under Keep; the skipped repeat added
  // nothing.
  EXPECT_EQ(store->newest({kNet, kPeer}, 10)->size(), 3u);
}

TEST_F(HistoryStoreTest, StateUpdatesReachOnlyTheirLine) {
  auto store = open();
  auto sent = outgoing(kNet, kPeer, 1, "out");
  sent.message_id = "42";
  auto echo = incoming(kNet, kPeer, 2, "in with the same id");
  echo.message_id = "42";
  auto elsewhere = outgoing(kNet, kOtherPeer, 3, "other thread, same id");
  elsewhere.message_id = "42";
  const int64_t sent_row = store->append(sent)->row_id;
  store->append(echo);
  store->append(elsewhere);

  // Three lines carry the id "42", yet one is updated: the match is narrowed to the given thread
  // and to the outgoing line there. The checks below confirm that the echo stays Received and the
  // line in the other thread stays Sending.
  EXPECT_EQ(store->set_state_by_message_id({kNet, kPeer}, "42", DeliveryState::Delivered), 1);
  EXPECT_EQ(store->set_state_by_message_id({kNet, kPeer}, "43", DeliveryState::Delivered), 0);
  EXPECT_EQ(store->set_state(sent_row + 1000, DeliveryState::Delivered), 0);
  auto a = store->newest({kNet, kPeer}, 10).value();
  EXPECT_EQ(a[0].state, DeliveryState::Delivered);
  EXPECT_EQ(a[1].state, DeliveryState::Received);
  EXPECT_EQ(store->newest({kNet, kOtherPeer}, 10).value()[0].state, DeliveryState::Sending);

  // An update by row id may take a line from Delivered back to NotDelivered; the store imposes no
  // order on these states.
  EXPECT_EQ(store->set_state(sent_row, DeliveryState::NotDelivered), 1);
  EXPECT_EQ(store->newest({kNet, kPeer}, 10).value()[0].state, DeliveryState::NotDelivered);
}

TEST_F(HistoryStoreTest, UnreadCountsFollowReadsAndDeletes) {
  auto store = open();
  for (int i = 0; i < 3; ++i) store->append(incoming(kNet, kPeer, i, "a"));
  for (int i = 0; i < 2; ++i) store->append(incoming(kNet, kOtherPeer, i, "b"));
  store->append(incoming(kOtherNet, kPeer, 0, "c"));
  store->append(outgoing(kNet, kPeer, 9, "own lines are never unread"));

  EXPECT_EQ(store->unread_count({kNet, kPeer}), 3);
  EXPECT_EQ(store->unread_total(), 6);
  // Comparing vectors makes the order of the threads part of the expectation, not only their
  // counts.
  EXPECT_EQ(store->unread_counts(),
            (std::vector<history::ThreadUnread>{{{kNet, kPeer}, 3}, {{kNet, kOtherPeer}, 2}, {{kOtherNet, kPeer}, 1}}));

  EXPECT_EQ(store->mark_read({kNet, "0123456789"}), 3);
  EXPECT_EQ(store->mark_read({kNet, kPeer}), 0);
  EXPECT_EQ(store->unread_count({kNet, kPeer}), 0);
  EXPECT_EQ(store->unread_total(), 3);

  // One conversation, then every conversation of a contact across networks.
  EXPECT_EQ(store->delete_thread({kNet, kOtherPeer}), 2);
  EXPECT_EQ(store->unread_total(), 1);
  // Deleting counts lines, read or not and in either direction: three incoming and one own line on
  // kNet, plus one on kOtherNet, make 5.
  EXPECT_EQ(store->delete_contact("0123456789"), 5);
  EXPECT_EQ(store->unread_total(), 0);
  EXPECT_TRUE(store->newest({kNet, kPeer}, 10)->empty());
  EXPECT_TRUE(store->newest({kOtherNet, kPeer}, 10)->empty());
  EXPECT_EQ(store->unread_counts(), std::vector<history::ThreadUnread>{});
}

TEST_F(HistoryStoreTest, RowIdsAreNeverReusedAfterADelete) {
  auto store = open();
  const int64_t first = store->append(outgoing(kNet, kPeer, 1, "x"))->row_id;
  store->delete_thread({kNet, kPeer});
  // Closes the first store before the next open. The table is now empty, and SQLite would by
  // default number a new row from 1 again, so the second id can be larger only if the file itself
  // remembers the highest id used.
  store.reset();
  store = open();
  const int64_t second = store->append(outgoing(kNet, kPeer, 2, "y"))->row_id;
  EXPECT_GT(second, first);
  // A late state update for the deleted line must not land on the new one.
  EXPECT_EQ(store->set_state(first, DeliveryState::Delivered), 0);
  EXPECT_EQ(store->newest({kNet, kPeer}, 1).value()[0].state, DeliveryState::Sending);
}

TEST_F(HistoryStoreTest, UnsettledOwnLinesAreOfferedForRetryAfterARestart) {
  // Collects row ids in append order, which is also the order the retry list must have. Sending,
  // NotDelivered and WaitingForService qualify, across threads and networks; Delivered, Relayed
  // and incoming lines do not.
  std::vector<int64_t> expected;
  {
    auto store = open();
    expected.push_back(store->append(outgoing(kNet, kPeer, 1, "in flight at exit"))->row_id);
    store->append(outgoing(kNet, kPeer, 2, "delivered", DeliveryState::Delivered));
    expected.push_back(store->append(outgoing(kNet, kOtherPeer, 3, "failed", DeliveryState::NotDelivered))->row_id);
    store->append(outgoing(kNet, kPeer, 4, "relayed", DeliveryState::Relayed));
    store->append(incoming(kNet, kPeer, 5, "incoming"));
    expected.push_back(
        store->append(outgoing(kOtherNet, kPeer, 6, "service down", DeliveryState::WaitingForService))->row_id);
  }
  auto store = open();
  EXPECT_EQ(ids(store->own_lines_to_retry(100)), expected);
  // The limit keeps the oldest entries, so the lines that have waited longest come first.
  EXPECT_EQ(ids(store->own_lines_to_retry(2)), std::vector<int64_t>(expected.begin(), expected.begin() + 2));
  store->set_state(expected[1], DeliveryState::Delivered);
  EXPECT_EQ(ids(store->own_lines_to_retry(100)), (std::vector<int64_t>{expected[0], expected[2]}));
}

}  // namespace
}  // namespace korvane::test
