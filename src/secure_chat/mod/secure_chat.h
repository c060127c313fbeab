#pragma once
namespace korvane {
// The secure chat window; ends the process itself.
void secure_chat_main();
}  // namespace korvane
