#pragma once
// The start-up sequence every process of the executable runs before its mode.
namespace korvane {

// Sets the application paths and START_ON_LOGIN, creates APPLICATION_HOME and
// imports "networkinfo.dat" while "saved_networks.json" does not exist yet.
void run_startup(const char* argv0);

}  // namespace korvane
