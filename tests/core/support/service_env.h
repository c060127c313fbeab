#pragma once
// A service directory and a home directory in a temporary tree, wired up through
// KORVANE_SERVICE_HOME and HOME, with a stand-in for pkexec that records its
// calls and can play the elevated copy.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_env.h"
#include "util/app_paths.h"

namespace korvane::test {

class ServiceEnv {
 public:
  ServiceEnv()
      : service_env_("KORVANE_SERVICE_HOME", root_ / "service"),
        home_env_("HOME", root_ / "home"),
        pkexec_env_("KORVANE_PKEXEC", root_ / "fake-pkexec") {
    std::filesystem::create_directories(service_dir());
    // The per-user directory exists, as it does after any earlier start-up.
    std::filesystem::create_directories(user_dir());
    write_text(root_ / "fake-pkexec",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> '" +
                   root_ / "pkexec-calls" +
                   "'\n"
                   "if [ -f '" +
                   root_ / "pkexec-token" +
                   "' ]; then\n"
                   "  cp '" +
                   root_ / "pkexec-token" +
                   "' \"$3/Library/Application Support/Korvane/authtoken.secret\"\n"
                   "fi\n");
    ::chmod((root_ / "fake-pkexec").c_str(), 0755);
    saved_cache_path_ = NETWORK_CACHE_PATH;
    NETWORK_CACHE_PATH = user_dir() + "/saved_networks.json";
  }
  ~ServiceEnv() { NETWORK_CACHE_PATH = saved_cache_path_; }

  std::string root() const { return root_.path(); }
  std::string service_dir() const { return root_ / "service"; }
  std::string home() const { return root_ / "home"; }
  std::string user_dir() const { return home() + "/Library/Application Support/Korvane"; }
  std::string user_token_path() const { return user_dir() + "/authtoken.secret"; }

  void set_port_text(const std::string& text) const { write_text(service_dir() + "/korvane.port", text); }
  void set_port(uint16_t port) const { set_port_text(std::to_string(port)); }
  void set_service_token(const std::string& text) const { write_text(service_dir() + "/authtoken.secret", text); }
  void set_user_token(const std::string& text) const { write_text(user_token_path(), text); }
  void set_local_conf(const std::string& text) const { write_text(service_dir() + "/local.conf", text); }
  // What the stand-in pkexec copies into the per-user directory when it runs.
  void set_elevated_copy(const std::string& token) const { write_text(root_ / "pkexec-token", token); }

  // Argument lines of the stand-in pkexec's runs, one per run.
  std::vector<std::string> elevation_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(root_ / "pkexec-calls").value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir root_;
  ScopedEnv service_env_, home_env_, pkexec_env_;
  std::string saved_cache_path_;
};

}  // namespace korvane::test
