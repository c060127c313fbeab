"""Helpers of the Python desktop and script tests, in one place.

- standin: runs a korvane-standin service (Standin).
- desktop: korvane-ui processes driven through AT-SPI and X (Process, click...).
- desktop_standins: the desktop's side on the private bus and X server: the
  StatusNotifierWatcher and notification server (DesktopBus), a clipboard
  manager that never answers, a recording web-address handler.
- service_proxy: a slow, hung or refusing proxy in front of a stand-in.
- dbusmenu: reading and clicking an exported menu (TrayMenu, render, heartbeats).
- tray: korvane-ui as a tray process (TrayApp).
- session_manager, xembed_tray: stand-in programs, run with python3 -m.

Tests find the package through PYTHONPATH=tests/support (set by ctest).
"""

from .waiting import wait_until  # noqa: F401
