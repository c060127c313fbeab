#pragma once
// One running copy per desktop session: the first start owns a well-known name
// on the session bus; a later start tells that copy and steps aside.
#include <functional>
#include <string>
#include <string_view>

namespace korvane {

// The bus name of one kind of window ("Tray", "Chat") over one application
// folder: the application's identifier, the kind and a hash of the folder's
// path. Two starts share their files exactly when they share the folder, so
// that is what makes them one instance (a second user's folder on the same
// bus runs its own).
std::string instance_name(std::string_view kind);

// Claims `name` on the session bus. True: this process is the one to run, and
// `on_activate` runs on the main loop whenever a later start asks for it.
// False: another process holds the name and has been told (the caller ends
// with status 0). Without a session bus there is nobody to defer to: true.
// Called once at start-up, before any window: it waits for the bus's answer
// on the calling thread, a few seconds at most, and needs no main loop, so any
// thread may call it.
bool claim_single_instance(const std::string& name, std::function<void()> on_activate);

}  // namespace korvane
