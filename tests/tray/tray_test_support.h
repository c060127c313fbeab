#pragma once
// A tray context around a client whose cache the test fills, plus a readable
// rendering of item trees.
#include <filesystem>
#include <string>
#include <vector>

#include "serviceclient/internal.h"
#include "main/tray_context.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "tray/tray_menu_item.h"
#include "util/app_paths.h"

namespace korvane::test {

inline Json fixture_json(const std::string& name) { return Json::parse(read_fixture("service/" + name)); }

// A temporary service and application directory for one test.
class TrayHarness {
 public:
  TrayHarness() : service_home_("KORVANE_SERVICE_HOME", dir_ / "service") {
    std::filesystem::create_directories(dir_ / "service");
    old_cache_path_ = NETWORK_CACHE_PATH;
    NETWORK_CACHE_PATH = dir_ / "saved_networks.json";
    shared = std::make_shared<SharedClient>(std::vector<std::string>{"status", "network"});
    ctx = make_tray_context(shared, shared->dirty_flag(), std::make_shared<std::atomic<bool>>(false));
  }
  ~TrayHarness() {
    NETWORK_CACHE_PATH = old_cache_path_;
    START_ON_LOGIN = false;
  }

  // Connected, answering with these documents.
  void online(const Json& status, const Json& network) {
    ServiceClient& c = client();
    detail::state_of(c).port = 9993;
    detail::state_of(c).auth_token_field = "token";
    detail::state_of(c).online = true;
    detail::state_of(c).cache["status"] = status;
    detail::state_of(c).cache["network"] = network;
  }
  void online_with_fixtures() { online(fixture_json("status.json"), fixture_json("network.json")); }
  // Connected, with these answers taken as the polling thread takes them, so
  // the client keeps the list's element hashes.
  void online_polled(const Json& status, const Json& network) {
    online(status, network);
    poll(status, network);
  }
  void poll(const Json& status, const Json& network) {
    const detail::PollJob job = detail::begin_poll(state());
    detail::finish_poll(state(), job, std::vector<RequestResult>{{200, status.dump()}, {200, network.dump()}});
  }

  ServiceClient& client() { return detail::ClientInternals::client_of(*shared); }
  detail::ClientState& state() { return detail::state_of(client()); }
  std::string dir() const { return dir_.path(); }

  std::shared_ptr<SharedClient> shared;
  TrayContext ctx;

 private:
  TempDir dir_{"korvane-tray"};
  ScopedEnv service_home_;
  std::string old_cache_path_;
};

// One line per entry: "---" separators, "> " submenus, " [x]" checked,
// " (grey)" disabled, " (inert)" enabled without a callable. Children indented.
inline void render_into(const std::vector<TrayMenuItem>& items, int depth, std::vector<std::string>& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const auto& item : items) {
    if (const auto* t = std::get_if<TrayMenuItem::Text>(&item.value)) {
      out.push_back(indent + t->text + (t->checked ? " [x]" : "") + (t->disabled ? " (grey)" : "") +
                    (!t->callback && !t->disabled ? " (inert)" : ""));
    } else if (std::holds_alternative<TrayMenuItem::Separator>(item.value)) {
      out.push_back(indent + "---");
    } else {
      const auto& s = std::get<TrayMenuItem::Submenu>(item.value);
      out.push_back(indent + "> " + s.text + (s.checked ? " [x]" : ""));
      render_into(s.children, depth + 1, out);
    }
  }
}

inline std::vector<std::string> render(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> out;
  render_into(items, 0, out);
  return out;
}

// The Text entry reached by following submenu titles and then the entry's text.
inline const TrayMenuItem::Text* find_text(const std::vector<TrayMenuItem>& items,
                                           const std::vector<std::string>& path) {
  const std::vector<TrayMenuItem>* level = &items;
  for (size_t i = 0; i < path.size(); ++i) {
    bool found = false;
    for (const auto& item : *level) {
      if (i + 1 == path.size()) {
        if (const auto* t = std::get_if<TrayMenuItem::Text>(&item.value); t && t->text == path[i]) return t;
      } else if (const auto* s = std::get_if<TrayMenuItem::Submenu>(&item.value); s && s->text == path[i]) {
        level = &s->children;
        found = true;
        break;
      }
    }
    if (!found) return nullptr;
  }
  return nullptr;
}

}  // namespace korvane::test
