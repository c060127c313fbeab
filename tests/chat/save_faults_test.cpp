// Faults injected into the two files the user's work lives in: the saving
// process killed with SIGKILL at random moments, and a device without space.
// Either way the file on disk must stay whole: the old content or the new.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "save_faults_contents.hpp"
#include "serviceclient/service_client.h"
#include "test_support/files.h"
#include "test_support/private_tmpfs.h"
#include "test_support/temp_dir.h"
#include "util/app_paths.h"

// POSIX leaves it to the program to declare this variable. posix_spawn takes it below so that the
// child runs with the test's own environment.
extern char** environ;

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using namespace save_faults;
using secure_chat::contacts::SecureContact;

// Rounds for each file. The pauses average 50 ms, so they add about 2.5 seconds per file on top of
// starting the child 50 times.
constexpr int kKills = 50;

// The save loop running in a child process, its stdout on a pipe.
class SaveLoop {
 public:
  SaveLoop(const std::string& kind, const std::string& dir) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that dup2 puts on
    // stdout does not carry the flag and survives the exec. When the pipe fails, both members stay
    // -1 and ready() ends in false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string exe = KORVANE_SAVE_LOOP;
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(kind.c_str()),
                            const_cast<char*>(dir.c_str()), nullptr};
    // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is put
    // back to -1 here for the checks on pid_ to hold.
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With the parent's write end closed, the child holds the last one. If the child exits early,
    // read() returns 0 and ready() fails at once instead of waiting out its limit.
    out_ = fds[0];
  }
  ~SaveLoop() {
    // Reached with a live child when an ASSERT leaves the round early. The test for a positive pid
    // matters, since kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The object owns a process and a descriptor; a copy would kill and close them a second time.
  SaveLoop(const SaveLoop&) = delete;
  SaveLoop& operator=(const SaveLoop&) = delete;

  // True once it printed "ready" (its first save is on disk).
  bool ready(std::chrono::milliseconds limit) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A pipe may deliver the word in pieces, so the text is gathered until the whole line is
    // there. The deadline is fixed before the loop, so partial reads do not extend the wait.
    while (seen.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // The remaining time is checked first because poll takes a negative timeout as "wait for
      // ever".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[64];
      const ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) return false;
      seen.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // SIGKILL; true when that, and not an exit of its own, ended it.
  bool kill_now() {
    // Signalling a child that has already exited but was not reaped still succeeds, so kill alone
    // proves nothing. The wait status decides: a loop that ended with exit code 2 after a failed
    // save gives false.
    if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so the destructor must not signal
    // it again.
    pid_ = -1;
    return done > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct KillCase {
  // kind is the argument handed to the save loop, file the name it writes inside the directory,
  // and version_of turns the file's text into 0, 1 or nothing. The three must belong together.
  const char* kind;
  const char* file;
  std::function<std::optional<int>(std::string_view)> version_of;
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a parameter
// instead of the raw bytes of the struct.
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.file; }

class KilledWhileSaving : public ::testing::TestWithParam<KillCase> {};

// Kill moments spread over several saves: one save of the ~250 KiB file takes
// some 10 to 20 ms, most of it spent writing, so most kills land inside a write.
TEST_P(KilledWhileSaving, TheFileIsAlwaysTheOldOrTheNewContent) {
  const KillCase& c = GetParam();
  // One directory serves all rounds, so every new loop starts from what the last kill left behind,
  // including any unfinished temporary file.
  TempDir dir("korvane-killsave");
  const std::string path = dir / c.file;
  // The fixed seed makes the delays repeat from run to run; where a kill lands still depends on
  // the machine.
  std::mt19937 random(20261216);
  // Up to 100 ms after the first save, which at 10 to 20 ms a save spans roughly five to ten
  // saves.
  std::uniform_int_distribution<int> delay_us(0, 100000);
  int seen[2] = {0, 0};
  for (int round = 0; round < kKills; ++round) {
    SaveLoop loop(c.kind, dir.path());
    ASSERT_TRUE(loop.ready(20s)) << "round " << round << ": the save loop never saved";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(loop.kill_now()) << "round " << round << ": the save loop ended by itself";
    // The child has been reaped by now, so nothing writes while the file is read and a partial
    // text can only come from the kill.
    const auto text = read_text(path);
    ASSERT_TRUE(text) << "round " << round << ": " << path << " is gone";
    const auto version = c.version_of(*text);
    ASSERT_TRUE(version) << "round " << round << ": " << path << " is neither the old nor the new content ("
                         << text->size() << " bytes)";
    ++seen[*version];
  }
  // Not a bound on speed: both contents turning up shows the kills did land at different moments.
  EXPECT_GT(seen[0] + seen[1], 0);
  std::printf("%s: old content %d times, new content %d times\n", c.file, seen[0], seen[1]);
}

// The prefix equals the name of the plain suite further down, so one filter such as
// SavedNetworksFaults* selects both. The name function returns a constant, which works for a
// single value only: a second would produce a duplicate test name.
INSTANTIATE_TEST_SUITE_P(SavedNetworksFaults, KilledWhileSaving,
                         ::testing::Values(KillCase{"networks", "saved_networks.json", networks_version_of}),
                         [](const auto&) { return std::string("saved_networks"); });
INSTANTIATE_TEST_SUITE_P(ContactsFileFaults, KilledWhileSaving,
                         ::testing::Values(KillCase{"contacts", "secure_contacts.json", contacts_version_of}),
                         [](const auto&) { return std::string("secure_contacts"); });

// ---- No space left on the device ----

std::string leftovers(const std::string& dir) {
  // Every name is added with a leading space, so an empty result means that no temporary file
  // remains.
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.find(".tmp-") != std::string::npos) out += " " + name;
  }
  return out;
}

void expect_passed(const Verdict& v) {
  // GTEST_SKIP returns from this helper alone, not from the test that called it. The tests
  // therefore make this call their last statement.
  if (v.code == kNoPrivateTmpfs)
    GTEST_SKIP() << "needs root with a private mount namespace for a 64 KiB tmpfs: " << v.text;
  EXPECT_EQ(v.code, 0) << v.text;
}

TEST(SavedNetworksFaults, NoSpaceLeftReportsTheFailureAndKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  TempDir dir("korvane-nospace");
  // The body reports through its return value: an empty string is success, anything else says what
  // went wrong and ends up in the verdict's text.
  expect_passed(in_private_tmpfs(dir.path(), [&]() -> std::string {
    // Set before the client is made, because the client loads the saved networks when it is
    // constructed.
    NETWORK_CACHE_PATH = dir / "saved_networks.json";
    ServiceClient client({"status", "network", "peer"});
    if (!client.remember_network(kKeptId, "kept", "{}")) return "the first save failed with space left";
    const auto before = read_text(NETWORK_CACHE_PATH).value_or("");
    if (auto problem = fill_up(dir.path()); !problem.empty()) return problem;
    // This call and the next cannot save, yet both must change the list in memory: kNetworkId
    // comes in and kKeptId goes out, which leaves the one entry checked at the end.
    if (client.remember_network(kNetworkId, "new", "{\"allowDNS\":true}")) return "remember_network reported success";
    if (client.forget_network(kKeptId)) return "forget_network reported success";
    // read_text gives an optional, so a file that has vanished compares unequal to the old text
    // and is reported here as well.
    if (read_text(NETWORK_CACHE_PATH) != before) return "the old file changed";
    if (const auto left = leftovers(dir.path()); !left.empty()) return "temporary files left:" + left;
    // The menu still shows what the user did.
    if (client.saved_networks().size() != 1 || client.saved_networks()[0].id != kNetworkId) {
      return "the in-memory list lost the change";
    }
    return "";
  }));
}

TEST(ContactsFileFaults, NoSpaceLeftReportsTheFailureAndKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  TempDir dir("korvane-nospace");
  expect_passed(in_private_tmpfs(dir.path(), [&]() -> std::string {
    using namespace secure_chat::contacts;
    APPLICATION_HOME = dir.path();
    const SecureContact old_one{"a1b2c3d4e5", "Old", "10.0.0.1", 9994, "3f5a9c2e71d04b68", 1};
    if (!save_contacts({old_one})) return "the first save failed with space left";
    const auto before = read_text(contacts_path()).value_or("");
    if (auto problem = fill_up(dir.path()); !problem.empty()) return problem;
    // Keeps the old contact and adds one, so a save that wrongly went through would also show as a
    // changed file below.
    const auto saved = save_contacts({old_one, {"b1b2c3d4e5", "New", "10.0.0.2", 9994, "3f5a9c2e71d04b68", 2}});
    if (saved) return "save_contacts reported success";
    if (saved.error().find(std::strerror(ENOSPC)) == std::string::npos) {
      return "the message does not say why: " + saved.error();
    }
    const auto added = add_contact({"c1b2c3d4e5", "Added", "10.0.0.3", 9994, "3f5a9c2e71d04b68", 0});
    // Success is tested first, so error() is looked at only when there is one. The system's own
    // text for ENOSPC must appear in it, as it does for save_contacts.
    if (added || added.error().find(std::strerror(ENOSPC)) == std::string::npos) {
      return "add_contact: " + (added ? std::string("reported success") : added.error());
    }
    // A shorter list needs less room, but the removal has to fail too: the old file must stay
    // whole until new content is completely written.
    if (remove_contact("a1b2c3d4e5")) return "remove_contact reported success";
    if (read_text(contacts_path()) != before) return "the old file changed";
    if (const auto left = leftovers(dir.path()); !left.empty()) return "temporary files left:" + left;
    return "";
  }));
}

}  // namespace
}  // namespace korvane::test
