/*
 * Gathers the values the tray's parts share: client, dirty flag and quit flag come from the
 * caller, the rest start empty or false.
 */
#include "main/tray_context.h"

namespace korvane {

TrayContext make_tray_context(std::shared_ptr<SharedClient> client, DirtyFlag dirty, AtomicFlag quit_requested) {
  // Initialisers go by position, in the order TrayContext declares its fields.
  return TrayContext{std::move(client),
                     std::make_shared<Guarded<std::vector<std::string>>>(),
                     std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<Guarded<std::set<std::string>>>(),
                     std::move(dirty),
                     std::make_shared<ChildSlot>(),
                     std::make_shared<ChildSlot>(),
                     std::move(quit_requested)};
}

}  // namespace korvane
