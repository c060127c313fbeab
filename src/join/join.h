#pragma once
namespace korvane {
// The join dialog; ends the process itself.
void join_main();
}  // namespace korvane
