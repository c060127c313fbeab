#pragma once
namespace korvane {
// The status-bar application; returns when the user quits.
void tray_main();
}
