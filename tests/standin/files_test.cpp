// The service directory, the command line and stopping.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "standin_fixture.hpp"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  // -1 stands for a run that did not start or was ended by a signal.
  int status = -1;
  std::string output;
};

// Runs the stand-in to completion (for options that end it at once).
RunResult run_standin(const std::string& args) {
  RunResult r;
  // The shell splits args into words and merges stderr into the pipe, so messages from both
  // streams are found in output.
  FILE* p = ::popen((standin_executable() + " " + args + " 2>&1 </dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(StandinTest, WritesPortTokenAndLocalConf) {
  const std::string home = standin().home();
  EXPECT_EQ(read_text(home + "/korvane.port").value_or(""), std::to_string(standin().port()));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/authtoken.secret").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(standin().token().size(), 24u);
  auto conf = nlohmann::json::parse(read_text(home + "/local.conf").value_or(""));
  // Comparing the whole document also shows that nothing besides the port is written.
  EXPECT_EQ(conf, (nlohmann::json{{"settings", {{"webhubPort", standin().webhub_port()}}}}));
}

TEST(StandinFiles, TokenSurvivesARestartLocalConfIsWrittenAnewAndTokensDifferPerDirectory) {
  TempDir dir("korvane-standin-test");
  std::string first_token;
  {
    // The scope ends the first process object before the second one starts in the same directory.
    StandinProcess a(with_home(dir.path()));
    first_token = a.token();
  }
  // A port from an earlier run never stays behind.
  std::ofstream(dir.path() + "/local.conf") << R"({"settings":{"webhubPort":4444,"webhubBind":"overlay"}})";
  StandinProcess b(with_home(dir.path()));
  EXPECT_EQ(b.token(), first_token);
  // The planted file had a port of 4444 and a bind setting; comparing the whole document shows
  // that both are gone, not just the port replaced.
  EXPECT_EQ(nlohmann::json::parse(read_text(dir.path() + "/local.conf").value_or("")),
            (nlohmann::json{{"settings", {{"webhubPort", b.webhub_port()}}}}));
  StandinProcess other;
  EXPECT_NE(other.token(), first_token);
}

TEST(StandinFiles, ScenarioHubBindGoesToLocalConfAndStatus) {
  StandinProcess s(with_scenario(R"({"node":{"webhubBind":"127.0.0.1"}})"));
  auto conf = nlohmann::json::parse(read_text(s.home() + "/local.conf").value_or(""));
  // The scenario's value has to reach both places a client can learn it from: the file and the
  // API.
  EXPECT_EQ(conf["settings"]["webhubBind"], "127.0.0.1");
  auto status = http_request("127.0.0.1", s.port(), "GET", "/status", s.token()).json();
  EXPECT_EQ(status["config"]["settings"]["webhubBind"], "127.0.0.1");
}

TEST(StandinFiles, StopsCleanlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    StandinProcess s;
    ASSERT_EQ(::kill(s.pid(), sig), 0);
    // Exit status 0 shows that the signal was handled and did not kill the process.
    EXPECT_EQ(s.wait(std::chrono::seconds(10)), 0) << sig;
    EXPECT_NE(s.output().find("stopped"), std::string::npos);
  }
}

TEST(StandinCommandLine, HelpDocumentsOptionsAndScenarioFormat) {
  auto r = run_standin("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* word :
       {"--home", "--port", "--webhub-port", "--scenario", "KORVANE_SERVICE_HOME", "\"peers\"", "\"networks\"",
        "\"behavior\"", "X-OD7-Auth", "--request-log", "--hub-ping-seconds", "relay-only", "refusing",
        "\"memberLists\"", "\"authorized\"", "\"role\": null", "<token>", "anew at every start"}) {
    EXPECT_NE(r.output.find(word), std::string::npos) << word;
  }
  auto demo = run_standin("--print-demo-scenario");
  EXPECT_EQ(demo.status, 0);
  EXPECT_FALSE(nlohmann::json::parse(demo.output, nullptr, false).is_discarded());
}

TEST(StandinCommandLine, BadOptionsAndScenariosStopWithAMessage) {
  TempDir dir("korvane-standin-test");
  // Each pair is a scenario and a part of the message it must cause. A path in the message, such
  // as peers[0].behavior, points at the value that was refused, so renaming a field means changing
  // both halves.
  const std::pair<std::string, std::string> scenarios[] = {
      {"{", "not valid JSON"},
      {"[]", "JSON object"},
      {R"({"node":{"address":"xyz"}})", "node.address"},
      {R"({"node":{"ip":"300.1.1.1"}})", "node.ip"},
      {R"({"peers":[{"address":"0000000001","ip":"127.0.0.5","behavior":"loud"}]})", "peers[0].behavior"},
      {R"({"peers":[{"address":"0000000001"}]})", "peers[0].ip"},
      {R"({"networks":[{"id":"12"}]})", "networks[0].id"},
      {R"({"networks":[{"id":"1111222233334444","members":["0000000009"]}]})", "not a peer"},
      {R"({"networks":[{"id":"1111222233334444","joined":"yes"}]})", "networks[0].joined"},
      {R"({"networks":[{"id":"1111222233334444","members":[7]}]})", "networks[0].members"},
      {R"({"peers":[{"address":"0000000001","ip":"127.0.0.5"}],
          "networks":[{"id":"1111222233334444","members":[{"address":"0000000001","authorized":"no"}]}]})",
       "\"authorized\" must be true or false"},
      {R"({"networks":[{"id":"1111222233334444","memberLists":{"/peer":[]}}]})", "unknown endpoint /peer"},
      {R"({"networks":[{"id":"1111222233334444","memberLists":{"/controller/network/{}/member":["0000000009"]}}]})",
       "not a peer"},
      {R"({"peers":[{"address":"0000000001","ip":"127.0.0.5","role":5}]})", "peers[0].role"},
  };
  for (const auto& [text, expected] : scenarios) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program reads it.
    std::ofstream(dir.path() + "/s.json") << text;
    auto r = run_standin("--home " + dir.path() + "/h --port 0 --webhub-port 0 --scenario " + dir.path() + "/s.json");
    EXPECT_EQ(r.status, 2) << text;
    EXPECT_NE(r.output.find(expected), std::string::npos) << text << " -> " << r.output;
  }
  // The case comes last on the command line, so "--port" really lacks its value. 70000 is above
  // 65535, the highest TCP port.
  for (const std::string args : {"--port 70000", "--port", "--webhub-port abc", "--bogus", "--scenario /nonexistent",
                                 "--hub-ping-seconds 0", "--hub-ping-seconds 9999", "--request-log /nonexistent/x"}) {
    auto r = run_standin("--home " + dir.path() + "/h " + args);
    EXPECT_EQ(r.status, 2) << args;
  }
  // None of the runs above left a port file, so a refused start gives clients no port to find.
  EXPECT_FALSE(fs::exists(dir.path() + "/h/korvane.port"));
}

}  // namespace
}  // namespace korvane::test
