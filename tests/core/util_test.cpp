/*
 * Checks small helpers group by group: JSON parsing and tolerant member reads, file reading and
 * clean-up, child processes, local addresses, a bounded work pool and case-insensitive IDs. Many
 * tests walk a table of inputs, and bad input is expected to come back as an empty optional, a
 * null pointer or a fallback value rather than an exception. The JSON tests tie two functions
 * together: what split_json_array accepts must agree with parse_json, including the depth limit.
 * File tests each build their own TempDir, so no files pass between them. In the pool test, jobs
 * block in a Gate until the test has seen the pool full, and are then let go.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_until.h"
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <type_traits>
#include <condition_variable>
#include <mutex>

#include "util/files.h"
#include "util/local_address.h"
#include "util/work_pool.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/json.h"
#include "util/process.h"

namespace korvane {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// The outermost array counts as one level, so depth 2 gives "[[]]", and the text nests exactly as
// deep as the number asked for.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A raw NUL is never JSON: the parser alone would stop at it and take what
// came before for the whole text.
TEST(ParseJson, ARawNulIsNeverJson) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal. Built from a plain pointer, the first text
  // would end at its NUL and become "[]", which is valid JSON.
  for (const std::string& text : {"[]\0junk"s, "[]\0"s, "\0[]"s, "{\"a\":\"x\0y\"}"s, "[1,\0 2]"s}) {
    EXPECT_FALSE(parse_json(text).has_value()) << testing::PrintToString(text);
  }
  // An element split off an answer holding one parses no more than the whole.
  const std::string answer = "[[]\0[]]"s;
  // There is no comma at the outer level, so the split yields one element that still carries the
  // NUL. Rejecting it is left to parse_json.
  const auto elements = split_json_array(answer);
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 1u);
  EXPECT_FALSE(parse_json(elements->front()).has_value());
  EXPECT_FALSE(parse_json(answer).has_value());
}

TEST(ParseJson, DepthLimit) {
  // The limit is inclusive: exactly kMaxJsonDepth levels parse, one more does not.
  EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parse_json(nested_arrays(kMaxJsonDepth + 1)).has_value());
  // Deep enough to overflow a recursive walk of the document.
  EXPECT_FALSE(parse_json(nested_arrays(100000)).has_value());
  std::string objects;
  // Together with the "1" and the 100000 closing braces below, this is well-formed JSON, so depth
  // is the one reason left to refuse it.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_json(objects + "1" + std::string(100000, '}')).has_value());
  // Brackets inside strings are text, not nesting.
  const std::string in_string = "{\"k\":\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"}";
  const auto parsed = parse_json(in_string);
  ASSERT_TRUE(parsed.has_value());
  // 5000 brackets, one quote decoded from its escape, and 5000 braces make 10001. If the depth
  // scan took the escaped quote for the end of the string, the braces after it would count as
  // nesting.
  EXPECT_EQ(parsed->at("k").get<std::string>().size(), 10001u);
}

TEST(ParseJson, InvalidDocuments) {
  // Covers empty text, an unclosed object, two documents in a row, a trailing comma, a cut-off
  // keyword, and a string holding a byte that is not valid UTF-8.
  for (const std::string text : {"", "{", "{} {}", "[1,]", "nul", "\"\xff\""}) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  }
  // Whitespace around the document is accepted, and a bare scalar counts as a whole document.
  EXPECT_EQ(parse_json(" {\"a\": [1, true, null]} \n"), Json::parse(R"({"a":[1,true,null]})"));
  EXPECT_EQ(parse_json("3"), Json(3));
}

// Element texts found without parsing: exactly the elements of a valid array,
// and nothing for text that is not one (the caller then parses it whole).
TEST(SplitJsonArray, ElementTextsOrNothing) {
  using Parts = std::vector<std::string_view>;
  // An empty list and no list are different answers: "[]" gives zero parts, while text that is not
  // a usable array gives nullopt. Each part keeps its raw text, trimmed of the whitespace around
  // it but not inside it.
  const struct {
    std::string text;
    std::optional<Parts> parts;
  } cases[] = {
      {"[]", Parts{}},
      {" \n[ ]\r\t", Parts{}},
      {"[1]", Parts{"1"}},
      {"[ {\"a\": [1, 2]} , \"x,]\\\"}\" ,null]", Parts{"{\"a\": [1, 2]}", "\"x,]\\\"}\"", "null"}},
      {"[[1,2],[3]]", Parts{"[1,2]", "[3]"}},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1", std::nullopt},
      {"[1] x", std::nullopt},
      {"[1]]", std::nullopt},
      {"[1}", std::nullopt},
      {"\xef\xbb\xbf[1]", std::nullopt},
      {"[\"]", std::nullopt},
      {nested_arrays(kMaxJsonDepth + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_json_array(c.text), c.parts) << c.text;
    // Whenever every element parses alone, the whole parses to them.
    if (!c.parts) continue;
    // Starts as an explicit array, because a default Json is null and would not equal the parsed
    // "[]" when there are no parts to add.
    Json each = Json::array();
    for (const auto part : *c.parts) each.push_back(parse_json(part).value());
    EXPECT_EQ(parse_json(c.text), each) << c.text;
  }
  // The array being split counts as a level too, so this is the deepest text accepted; the table
  // above has the refusal one level further.
  EXPECT_EQ(split_json_array(nested_arrays(kMaxJsonDepth))->size(), 1u);
}

TEST(JsonMembers, TolerantReads) {
  const Json doc = Json::parse(
      R"({"s":"text","b":true,"i":-7,"u":18446744073709551615,"f":1.5,"o":{"x":1},"a":[1],"n":null})");
  EXPECT_EQ(string_member(doc, "s"), "text");
  // A member of the wrong type is treated like a missing one: the boolean is not turned into text,
  // the fallback is returned.
  EXPECT_EQ(string_member(doc, "b", "fallback"), "fallback");
  EXPECT_EQ(string_member(doc, "missing"), "");
  EXPECT_TRUE(bool_member(doc, "b"));
  // The fallback is true and the default is false, so this result comes from the fallback and not
  // from converting the string.
  EXPECT_TRUE(bool_member(doc, "s", true));
  EXPECT_FALSE(bool_member(doc, "n"));
  EXPECT_EQ(int_member(doc, "i"), -7);
  EXPECT_EQ(int_member(doc, "u"), std::nullopt);  // beyond int64
  EXPECT_EQ(int_member(doc, "f"), std::nullopt);
  EXPECT_EQ(int_member(doc, "s"), std::nullopt);
  ASSERT_NE(object_member(doc, "o"), nullptr);
  EXPECT_EQ(object_member(doc, "o")->at("x"), 1);
  EXPECT_EQ(object_member(doc, "a"), nullptr);
  ASSERT_NE(array_member(doc, "a"), nullptr);
  EXPECT_EQ(array_member(doc, "o"), nullptr);
  // A member of any type, a null one included, is there; a missing one is not.
  ASSERT_NE(member(doc, "n"), nullptr);
  EXPECT_TRUE(member(doc, "n")->is_null());
  // The result points into the document itself, so it is good only as long as that document lives
  // and the member stays in place.
  EXPECT_EQ(member(doc, "f"), &doc.at("f"));
  EXPECT_EQ(member(doc, "missing"), nullptr);
  // Any value is accepted where an object is expected.
  for (const Json& other : {Json(nullptr), Json(3), Json("s"), Json::array({1, 2})}) {
    EXPECT_EQ(string_member(other, "s", "fb"), "fb");
    EXPECT_TRUE(bool_member(other, "b", true));
    EXPECT_EQ(int_member(other, "i"), std::nullopt);
    EXPECT_EQ(object_member(other, "o"), nullptr);
    EXPECT_EQ(array_member(other, "a"), nullptr);
    EXPECT_EQ(member(other, "s"), nullptr);
  }
}

TEST(ReadSmallFile, OnlyBoundedRegularFiles) {
  TempDir dir;
  write_text(dir / "small", "12345");
  // The size limit is inclusive, and a longer file is refused outright rather than cut: five bytes
  // pass with a limit of 5 and give nothing with 4.
  EXPECT_EQ(read_small_file(dir / "small", 5), "12345");
  EXPECT_EQ(read_small_file(dir / "small", 4), std::nullopt);
  EXPECT_EQ(read_small_file(dir / "missing", 100), std::nullopt);
  EXPECT_EQ(read_small_file(dir.path(), 100), std::nullopt);
  // This device never reaches an end of file, so a reader has to refuse it by its type or stop at
  // the limit.
  EXPECT_EQ(read_small_file("/dev/zero", 100), std::nullopt);
  // A FIFO without a writer: opening must not wait for one.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(dir / "fifo", 100), std::nullopt);

  fs::create_symlink(dir / "small", dir / "link");
  EXPECT_EQ(read_small_file(dir / "link", 100), "12345");
  // The no-follow variant refuses the link but still reads the same content through its real path.
  EXPECT_EQ(read_small_file_no_follow(dir / "link", 100), std::nullopt);
  EXPECT_EQ(read_small_file_no_follow(dir / "small", 100), "12345");
}

TEST(SetAsideFile, KeepsTheContentUnderATimeStampedName) {
  TempDir dir;
  const std::string path = dir / "saved.json";
  write_text(path, "{broken");
  const auto first = set_aside_file(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(fs::exists(path));
  const std::string name = fs::path(*first).filename().string();
  // "saved.json.broken-" is 18 characters and the time stamp 15, so the name has 33. The T follows
  // eight date digits, which puts it at index 18 + 8 = 26.
  ASSERT_EQ(name.size(), std::string("saved.json.broken-YYYYmmddTHHMMSS").size()) << name;
  EXPECT_TRUE(name.starts_with("saved.json.broken-"));
  EXPECT_EQ(name[26], 'T');
  EXPECT_EQ(read_text(*first), "{broken");

  // A second file in the same second gets a name of its own.
  write_text(path, "[again");
  const auto second = set_aside_file(path);
  ASSERT_TRUE(second.has_value());
  // Only a difference is asserted, so the test also holds when the clock moves to the next second
  // between the two calls.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(read_text(*first), "{broken");
  EXPECT_EQ(read_text(*second), "[again");

  EXPECT_EQ(set_aside_file(dir / "missing"), std::nullopt);
}

TEST(RemoveStaleTempFiles, OnlyLeftoversOfThatFile) {
  TempDir dir;
  const std::string path = dir / "saved.json";
  write_text(path, "{}");
  // A leftover is the file's own name, ".tmp-" and exactly six characters. The names kept below
  // miss that by having five or seven characters, another base name or another marker.
  for (const char* leftover : {"saved.json.tmp-a1B2c3", "saved.json.tmp-XXXXXX"}) write_text(dir / leftover, "x");
  const std::vector<std::string> kept = {"saved.json", "saved.json.tmp-short", "saved.json.tmp-1234567",
                                         "other.json.tmp-a1B2c3", "saved.json.broken-20260101T000000"};
  for (const auto& name : kept) write_text(dir / name, "x");
  // "dir123" has the right six characters, so this entry survives because it is a directory, not
  // because of its name.
  fs::create_directory(dir / "saved.json.tmp-dir123");

  ASSERT_TRUE(write_file_atomic(path, "{\"a\":1}"));
  remove_stale_temp_files(path);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  expected.push_back("saved.json.tmp-dir123");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_text(path), "{\"a\":1}");
}

TEST(Processes, ExitStatusOutputAndOwnPath) {
  EXPECT_EQ(run_and_wait("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(run_and_wait("sh", {"-c", "exit 0"}), 0);  // looked up in PATH
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: SIGTERM is
  // 15, giving 143. A program that cannot be started gives no status at all.
  EXPECT_EQ(run_and_wait("/bin/sh", {"-c", "kill -TERM $$"}), 128 + SIGTERM);
  EXPECT_EQ(run_and_wait("/nonexistent/program", {}), std::nullopt);
  // The doubled backslash hands the two characters \n to the shell's printf, which turns them into
  // the newline expected in the output.
  EXPECT_EQ(run_and_capture("/bin/sh", {"-c", "printf 'a\\nb'"}), "a\nb");
  EXPECT_EQ(run_and_capture("/nonexistent/program", {}), std::nullopt);

  const auto own = own_executable_path();
  ASSERT_TRUE(own.has_value());
  // Compares the identity of the files rather than the spelling of the paths, so a symlink along
  // the way does not matter.
  EXPECT_TRUE(fs::equivalent(*own, "/proc/self/exe"));

  auto child = ChildProcess::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->try_wait());
  child->kill();
  // Asked once, without a retry, so kill() has to return with the child already ended and not
  // merely signalled.
  EXPECT_TRUE(child->try_wait());
}

TEST(LocalAddress, OnlyNumericAddressesOfThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.3.4.5", true},   {"::1", true},           {"0.0.0.0", false},
      {"::", false},       {"localhost", false},  {"192.0.2.55", false},   {"2001:db8::7", false},
      {"", false},         {" 127.0.0.1", false}, {"127.0.0.1:80", false}, {"[::1]", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(is_local_address(host), local) << host;
  EXPECT_TRUE(is_unspecified_address("0.0.0.0"));
  EXPECT_TRUE(is_unspecified_address("::"));
  EXPECT_FALSE(is_unspecified_address("127.0.0.1"));

  // Whatever this machine's interfaces carry counts too.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may have no address at all, and the cast below is valid only for IPv4 entries.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_TRUE(is_local_address(text)) << text;
  }
  freeifaddrs(list);
}

// Jobs that wait until the test lets them go.
class Gate {
 public:
  // The flag changes under the mutex, so a job that has just found it false cannot miss the
  // notification before it sleeps. The gate stays open afterwards, which lets jobs submitted later
  // pass without stopping.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Jobs and the test wait on the same condition variable, so all are woken; waking one could
    // pick another job and leave the test asleep.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool wait_waiting(int n) {
    std::unique_lock lock(mutex_);
    // Returns whether enough jobs arrived, so a pool that never starts them fails the test after
    // ten seconds instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  // Counts arrivals and is not lowered when a job leaves. Guarded by mutex_, like open_.
  int waiting_ = 0;
};

TEST(WorkPool, RunsAtMostItsThreadsAndRefusesPastItsQueue) {
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  const auto job = [&] {
    const int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
    // `now` is no longer larger: if another job has already stored 2, one holding 1 leaves it
    // alone.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.pass();
    --running;
    ++done;
  };
  {
    // The inner scope destroys the pool before the gate and the counters that its jobs refer to.
    WorkPool pool(2, 3);
    // Two threads and three queue places make five. Nothing waits between the submits, so all five
    // must be accepted even if no thread has taken a job yet.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.submit(job)) << i;
    ASSERT_TRUE(gate.wait_waiting(2));
    EXPECT_FALSE(pool.submit(job));  // two running, three waiting: full
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return done == 5; }));
    EXPECT_EQ(most, 2);
    // `done` rises inside the job, before its thread is free again, so the submit may need
    // retries. The first success ends the wait, leaving exactly one more job to count.
    EXPECT_TRUE(test::wait_until([&] { return pool.submit(job); }));  // room again once they finished
    EXPECT_TRUE(test::wait_until([&] { return done == 6; }));
  }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// IDs made from outside text in any case compare, key and print as one.
TEST(HexIds, CaseIsNormalisedOnceWhereTheIdIsMade) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"8056C2E21C1D3F2A", "8056c2e21c1d3f2a", true},
      {"A1b2C3d4E5", "a1B2c3D4e5", true},
      {"a1b2c3d4e5", "a1b2c3d4e6", false},
      {"a1b2c3d4e5", "a1b2c3d4e5 ", false},  // nothing trimmed: that is the edge's choice
      {"", "", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", true},  // bytes outside ASCII kept as they are
  };
  for (const Case& c : cases) {
    // The two IDs are compared with each other, with raw text, and with the lower-case form they
    // must print as.
    const PeerId a(c.a), b(c.b);
    EXPECT_EQ(a == b, c.same) << c.a << " / " << c.b;
    EXPECT_EQ(a.is(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(a.str(), to_lower_ascii(c.a));
  }
  // Keyed once, found by any spelling.
  std::map<NetworkId, int> unread{{NetworkId("8056C2E21C1D3F2A"), 3}};
  // The key was lower-cased when it was made, so the map's ordinary ordering finds it and needs no
  // case-insensitive comparison.
  EXPECT_EQ(unread.count(NetworkId("8056c2e21c1d3f2a")), 1u);
  EXPECT_EQ(unread.begin()->first.str(), "8056c2e21c1d3f2a");
  // Text names an ID in any case; an ID is never taken for text or for the other kind.
  EXPECT_EQ(PeerId("A1B2C3D4E5"), "a1b2c3d4e5");
  // Checked by the compiler: allowing one of these implicit conversions breaks the build instead
  // of failing a run.
  static_assert(!std::is_convertible_v<PeerId, std::string_view>);
  static_assert(!std::is_convertible_v<PeerId, NetworkId>);
  static_assert(!std::is_convertible_v<NetworkId, PeerId>);
}

}  // namespace
}  // namespace korvane
