#pragma once
// Looking for a tray host in the desktop session, without waiting on it.
#include <functional>

#include "main/tray_status.h"

namespace korvane {

// After `delay_ms` (a panel started with the session may still be coming up),
// asks the session bus whether a StatusNotifierWatcher has an owner and the X
// server whether a system tray manager owns its selection, then calls `done`
// on the main loop. The bus question is asynchronous; the X one is a single
// quick round trip. Main thread only.
void find_tray_hosts(unsigned delay_ms, std::function<void(TrayHosts)> done);

}  // namespace korvane
