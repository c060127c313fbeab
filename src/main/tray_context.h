#pragma once
// The tray's shared values, handed to the menu builder and captured by the
// callables and the join-waiting thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main/tray_child.h"
#include "serviceclient/service_client.h"

namespace korvane {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

using ChildSlot = Guarded<std::optional<ChildProcess>>;
using AtomicFlag = std::shared_ptr<std::atomic<bool>>;

struct TrayContext {
  std::shared_ptr<SharedClient> client;
  std::shared_ptr<Guarded<std::vector<std::string>>> pending_joins;
  AtomicFlag join_prompt_open;
  std::shared_ptr<Guarded<std::set<std::string>>> sso_notified;
  DirtyFlag dirty;
  std::shared_ptr<ChildSlot> about_child;
  std::shared_ptr<ChildSlot> secure_chat_child;
  AtomicFlag quit_requested;
};

// A context around an existing client with every other value fresh.
TrayContext make_tray_context(std::shared_ptr<SharedClient> client, DirtyFlag dirty, AtomicFlag quit_requested);

}  // namespace korvane
