/*
 * Exercises how a client finds the service's port and auth token, using a ServiceEnv with its own
 * home and service directories. Discovery prefers the user's own token copy, falls back to the
 * service's token file and saves what it finds there as the new copy; where allowed, it may start
 * an elevated run that makes the copy. Because a successful lookup leaves a copy behind, tests
 * that look several times must remove it to reach the service file again. The later cases cover
 * the client's limit on prompts and the file handling needed when the code runs as root in a
 * directory owned by someone else.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "serviceclient/internal.h"
#include "serviceclient/service_client.h"
#include "support/service_env.h"

namespace korvane {
namespace {

using test::read_text;
using test::ServiceEnv;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports itself and not its target; the S_ISREG checks on the copy
// depend on that. If the path is missing, the expectation fails and the returned mode is 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

std::string own_executable() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(Discovery, PortFileTexts) {
  ServiceEnv env;
  env.set_service_token("tok");
  // Surrounding blanks are trimmed; what remains must be plain digits from 1 to 65535, and all
  // else falls back to 9993. A sign is refused even in "+80". The "\xff" literal is split from
  // "80" because a hex escape would otherwise swallow the digits that follow.
  const std::vector<std::pair<std::optional<std::string>, uint16_t>> cases = {
      {"9994", 9994},
      {" \t9994 \n", 9994},
      {"65535", 65535},
      {"1", 1},
      {"abc", 9993},
      {"0", 9993},
      {"70000", 9993},
      {"-1", 9993},
      {"", 9993},
      {"12 34", 9993},
      {"+80", 9993},
      {"99999999999999999999", 9993},
      {"\xff"
       "80",
       9993},
      {std::nullopt, 9993},
  };
  for (const auto& [text, port] : cases) {
    if (text) {
      env.set_port_text(*text);
    } else {
      // Earlier rounds wrote this file, so it has to be deleted to test a missing one.
      fs::remove(env.service_dir() + "/korvane.port");
    }
    const auto found = get_auth_token_and_port(false, env.home());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->port, port) << "port text: " << text.value_or("<missing>");
  }
}

TEST(Discovery, ServiceTokenIsTrimmedAndCopiedForTheUser) {
  ServiceEnv env;
  env.set_port(9994);
  env.set_service_token("  tok-123\n");
  const auto found = get_auth_token_and_port(false, env.home());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (TokenAndPort{"tok-123", 9994}));
  // The copy holds the trimmed token, not the raw bytes of the service's file.
  EXPECT_EQ(read_text(env.user_token_path()), "tok-123");
  EXPECT_TRUE(S_ISREG(mode_of(env.user_token_path())));
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // special bit would fail the comparison too.
  EXPECT_EQ(mode_of(env.user_token_path()) & 07777, 0600u);
  EXPECT_EQ(mode_of(env.user_dir()) & 07777, 0700u);
}

TEST(Discovery, UserCopyWinsWithoutReadingTheServiceFileOrElevating) {
  ServiceEnv env;
  // The two files hold different tokens, so the result shows which one was read. Elevation is
  // allowed here, yet a usable copy must make it needless.
  env.set_user_token("from-copy\n");
  env.set_service_token("from-service");
  const auto found = get_auth_token_and_port(true, env.home());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->token, "from-copy");
  // A copy that no longer matches the service is kept as it is.
  EXPECT_EQ(read_text(env.user_token_path()), "from-copy\n");
  EXPECT_TRUE(env.elevation_calls().empty());
}

TEST(Discovery, BlankUserCopyCountsAsMissing) {
  // Whitespace trims to nothing, so this copy must not win with an empty token; the service's
  // token is used and overwrites it.
  ServiceEnv env;
  env.set_user_token(" \n");
  env.set_service_token("tok");
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  EXPECT_EQ(read_text(env.user_token_path()), "tok");
}

TEST(Discovery, ElevationRunsOnceWithTheCopyArgumentsAndItsCopyIsRead) {
  ServiceEnv env;
  env.set_port(9995);
  // No service token is set, so the token can come only from the copy made by the elevated run.
  // The port is still taken from the port file.
  env.set_elevated_copy("elevated-token\n");
  const auto found = get_auth_token_and_port(true, env.home());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (TokenAndPort{"elevated-token", 9995}));
  // The elevated command is this same executable with "copy_authtoken", the home and the service
  // directory as arguments. Both paths are passed explicitly, and in this order.
  EXPECT_EQ(env.elevation_calls(),
            std::vector<std::string>{own_executable() + " copy_authtoken " + env.home() + " " + env.service_dir()});
}

TEST(Discovery, ElevationThatCopiesNothingRunsOnlyOnce) {
  ServiceEnv env;
  // After the elevated run the lookup must give up when there is still no copy, and not prompt
  // again.
  EXPECT_FALSE(get_auth_token_and_port(true, env.home()).has_value());
  EXPECT_EQ(env.elevation_calls().size(), 1u);
}

TEST(Discovery, NoElevationWhenNotAllowedOrWithoutHome) {
  ServiceEnv env;
  env.set_elevated_copy("elevated-token");
  EXPECT_FALSE(get_auth_token_and_port(false, env.home()).has_value());
  // Without a home there is nowhere to put a copy, so permission to elevate makes no difference.
  EXPECT_FALSE(get_auth_token_and_port(true, std::nullopt).has_value());
  EXPECT_TRUE(env.elevation_calls().empty());
}

TEST(Discovery, WithoutHomeTheServiceTokenIsStillFoundAndNothingIsCopied) {
  ServiceEnv env;
  env.set_service_token("tok");
  const auto found = get_auth_token_and_port(true, std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->token, "tok");
  EXPECT_FALSE(fs::exists(env.user_token_path()));
  EXPECT_TRUE(env.elevation_calls().empty());
}

TEST(Discovery, ElevationThatCannotRunIsReportedOnStderr) {
  ServiceEnv env;
  // KORVANE_PKEXEC names the program used to elevate. Pointing it at a missing file makes starting
  // it fail with ENOENT, whose system text ends the expected message.
  test::ScopedEnv missing("KORVANE_PKEXEC", env.root() + "/no-such-program");
  testing::internal::CaptureStderr();
  const auto found = get_auth_token_and_port(true, env.home());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(err, "ERROR: unable to escalate privileges: No such file or directory\n");
}

TEST(Discovery, LinkPlantedAtTheCopyPathIsReplacedNotFollowed) {
  ServiceEnv env;
  env.set_service_token("tok");
  const std::string outside = env.root() + "/outside";
  // The link's target does not exist, so writing through the link would create `outside`; its
  // absence afterwards shows that the link itself was replaced.
  fs::create_symlink(outside, env.user_token_path());
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(S_ISREG(mode_of(env.user_token_path())));
  EXPECT_EQ(read_text(env.user_token_path()), "tok");
}

// Files that are too large, or not files at all, count as absent and never
// make discovery wait or read for long.
TEST(Discovery, OversizedAndSpecialFilesCountAsAbsent) {
  ServiceEnv env;
  const std::string port_file = env.service_dir() + "/korvane.port";
  const std::string token_file = env.service_dir() + "/authtoken.secret";
  env.set_service_token("tok");
  // Trimming would leave a valid 9994, but the file has 204 bytes and is refused for its size
  // before its content matters.
  env.set_port_text(std::string(200, ' ') + "9994");
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->port, 9993);

  fs::remove(port_file);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(port_file.c_str(), 0600), 0);
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->port, 9993);

  // The lookups above saved "tok" as the user's copy. It would win over the oversized service
  // file, so it has to go first.
  fs::remove(env.user_token_path());
  env.set_service_token(std::string(5000, 'a'));
  EXPECT_FALSE(get_auth_token_and_port(false, env.home()).has_value());
  fs::remove(token_file);
  ASSERT_EQ(::mkfifo(token_file.c_str(), 0600), 0);
  EXPECT_FALSE(get_auth_token_and_port(false, env.home()).has_value());
  ASSERT_EQ(::mkfifo(env.user_token_path().c_str(), 0600), 0);
  EXPECT_FALSE(get_auth_token_and_port(false, env.home()).has_value());
}

TEST(Discovery, TokenTexts) {
  ServiceEnv env;
  // Outer whitespace is trimmed, but a control character or non-ASCII byte inside refuses the
  // whole token; nothing is cut off or cleaned up. The zero byte case gives its length, 4, because
  // the literal would otherwise end after "to".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tok", "tok"},
      {" tok\r\n", "tok"},
      {"tok\nX-Other: 1", std::nullopt},
      {"to\tk", std::nullopt},
      {std::string("to\0k", 4), std::nullopt},
      {"tok\x1b", std::nullopt},
      {"\xff", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& [text, token] : cases) {
    // An accepted token is copied for the user, and that copy would answer the next round in place
    // of the new text.
    fs::remove(env.user_token_path());
    env.set_service_token(text);
    const auto found = get_auth_token_and_port(false, env.home());
    EXPECT_EQ(found ? std::optional(found->token) : std::nullopt, token) << text;
  }
}

TEST(Discovery, ElevatedRunReplacesAStaleCopy) {
  ServiceEnv env;
  env.set_service_token("new");
  env.set_user_token("old");
  // Unlike an ordinary lookup, which keeps an existing copy whatever it holds, this call reads the
  // service's file and overwrites the copy.
  refresh_user_token_copy(env.home());
  EXPECT_EQ(read_text(env.user_token_path()), "new");
  EXPECT_EQ(mode_of(env.user_token_path()) & 07777, 0600u);

  // Without the service's token it leaves the copy alone.
  fs::remove(env.service_dir() + "/authtoken.secret");
  refresh_user_token_copy(env.home());
  EXPECT_EQ(read_text(env.user_token_path()), "new");
}

TEST(Discovery, HomeAndServiceDirectoryFromTheEnvironment) {
  ServiceEnv env;
  EXPECT_EQ(service_home(), env.service_dir());
  EXPECT_EQ(get_user_home_dir(), env.home());
  {
    test::ScopedEnv unset("KORVANE_SERVICE_HOME", std::nullopt);
    EXPECT_EQ(service_home(), "/Library/Application Support/Korvane");
  }
  // HOME counts as unknown when it is unset, empty or not valid UTF-8.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff")}) {
    test::ScopedEnv home("HOME", value);
    EXPECT_EQ(get_user_home_dir(), std::nullopt);
  }
}

// The client's escalation budget: only its first discovery from an empty token
// may prompt.
TEST(Discovery, ClientPromptsAtMostOnceWhileItExists) {
  ServiceEnv env;
  ServiceClient client({"status"});
  // Repeated syncs without a token lead to one prompt in total, and base_url stays empty as long
  // as no token is known.
  for (int i = 0; i < 4; ++i) client.sync_client_config();
  EXPECT_EQ(env.elevation_calls().size(), 1u);
  EXPECT_EQ(detail::state_of(client).escalation_budget, -2);
  EXPECT_TRUE(detail::state_of(client).base_url.empty());

  env.set_service_token("late");
  env.set_port(9996);
  client.sync_client_config();
  EXPECT_EQ(client.auth_token(), "late");
  EXPECT_EQ(client.http_port(), 9996);
  EXPECT_EQ(detail::state_of(client).base_url, "http://127.0.0.1:9996/");
  // The fifth sync started with an empty token, so it took one more from the budget, from -2 to
  // -3, even though it found the token. Counting depends on the token at the start, not on the
  // outcome.
  EXPECT_EQ(detail::state_of(client).escalation_budget, -3);

  // Known token: the budget is left alone.
  client.sync_client_config();
  EXPECT_EQ(detail::state_of(client).escalation_budget, -3);
  EXPECT_EQ(env.elevation_calls().size(), 1u);
}

TEST(Discovery, BudgetStopsAtTheSmallestValue) {
  ServiceEnv env;
  ServiceClient client({"status"});
  // Subtracting one from INT64_MIN would be signed overflow, which is undefined behaviour, so the
  // budget has to stay put here. A spent budget also means no prompt.
  detail::state_of(client).escalation_budget = INT64_MIN;
  client.sync_client_config();
  EXPECT_EQ(detail::state_of(client).escalation_budget, INT64_MIN);
  EXPECT_TRUE(env.elevation_calls().empty());
}

TEST(DiscoveryAsUser, MissingPerUserDirectoryIsCreatedPrivate) {
  if (::geteuid() == 0) GTEST_SKIP() << "root never creates directories in a user's home";
  ServiceEnv env;
  fs::remove_all(env.home() + "/Library");
  env.set_service_token("tok");
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  EXPECT_EQ(mode_of(env.user_dir()) & 07777, 0700u);
  EXPECT_EQ(read_text(env.user_token_path()), "tok");
}

// The elevated copy runs as root in a directory the user controls.
class DiscoveryAsRoot : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running. Root is needed to hand files to another
  // owner and to observe rights being given up and regained.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  static constexpr uid_t NOBODY = 65534;
};

TEST_F(DiscoveryAsRoot, CopyBelongsToTheDirectoryOwnerAndIsPrivate) {
  ServiceEnv env;
  env.set_service_token("tok");
  // The copy must take its owner and group from the directory, not from the process, or the user
  // could not read a file that root made with mode 0600.
  ASSERT_EQ(::chown(env.user_dir().c_str(), NOBODY, NOBODY), 0);
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  struct stat st {};
  ASSERT_EQ(::lstat(env.user_token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, NOBODY);
  EXPECT_EQ(st.st_gid, NOBODY);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Any switch to the owner's identity must be undone before returning, for the group as well as
  // the user, or the rest of the process would run with the wrong rights.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
}

TEST_F(DiscoveryAsRoot, LinkAtTheCopyPathIsReadWithTheOwnersRightsOnly) {
  ServiceEnv env;
  env.set_service_token("tok");
  // If the link were read with root's rights, "not-for-the-user" would come back as the token.
  // With the directory owner's rights the 0600 file cannot be opened, so the lookup moves on to
  // the service's token and replaces the link.
  const std::string secret = env.root() + "/root-only";
  test::write_text(secret, "not-for-the-user");
  ::chmod(secret.c_str(), 0600);
  ASSERT_EQ(::chown(env.user_dir().c_str(), NOBODY, NOBODY), 0);
  fs::create_symlink(secret, env.user_token_path());

  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  EXPECT_EQ(read_text(secret), "not-for-the-user");
  EXPECT_TRUE(S_ISREG(mode_of(env.user_token_path())));
}

// Links and FIFOs planted at the copy's name: the elevated run neither follows
// nor waits on them, and puts a regular copy in their place.
TEST_F(DiscoveryAsRoot, ElevatedRunNeverFollowsOrWaitsOnWhatIsPlantedAtTheCopy) {
  ServiceEnv env;
  env.set_service_token("tok");
  const std::string readable = env.root() + "/readable-by-owner";
  test::write_text(readable, "planted");
  ASSERT_EQ(::chown(readable.c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chown(env.user_dir().c_str(), NOBODY, NOBODY), 0);
  // One target could be read and written by the owner, so rights alone do not stop a follower; the
  // other, /dev/zero, never ends, so reading it to the end would not return.
  for (const std::string& target : {readable, std::string("/dev/zero")}) {
    fs::create_symlink(target, env.user_token_path());
    refresh_user_token_copy(env.home());
    EXPECT_TRUE(S_ISREG(mode_of(env.user_token_path()))) << target;
    EXPECT_EQ(read_text(env.user_token_path()), "tok") << target;
    // create_symlink fails if the name exists, so the regular copy is removed before the next
    // round.
    fs::remove(env.user_token_path());
  }
  EXPECT_EQ(read_text(readable), "planted");
  ASSERT_EQ(::mkfifo(env.user_token_path().c_str(), 0600), 0);
  // The FIFO belongs to the directory's owner, so its permissions do not keep the elevated run
  // out; it must avoid waiting on its own account.
  ASSERT_EQ(::chown(env.user_token_path().c_str(), NOBODY, NOBODY), 0);
  refresh_user_token_copy(env.home());
  EXPECT_EQ(read_text(env.user_token_path()), "tok");
}

TEST_F(DiscoveryAsRoot, LinkedOrMissingPerUserDirectoryIsNotTouched) {
  ServiceEnv env;
  env.set_service_token("tok");
  const std::string elsewhere = env.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(env.user_dir());
  // The per-user directory itself is now a link. The token must still be returned, but nothing may
  // be written to where the link points.
  fs::create_directory_symlink(elsewhere, env.user_dir());
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes just the link. Root then leaves the directory missing, whereas a run as the ordinary
  // user creates it.
  fs::remove(env.user_dir());
  EXPECT_EQ(get_auth_token_and_port(false, env.home())->token, "tok");
  EXPECT_FALSE(fs::exists(env.user_dir()));
}

}  // namespace
}  // namespace korvane
