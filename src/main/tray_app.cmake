# The tray application: main loop, menu content, actions, desktop services.
# Decisions (menu content, actions, notices, join output) live in
# korvane_trayapp_core without GTK; they reach the desktop through desktop.h,
# served by korvane_desktop_gtk in the application and by a recording
# stand-in in the unit tests.
set(_tray_dir ${CMAKE_CURRENT_LIST_DIR})

# The parts of the desktop interface that need no desktop.
add_library(korvane_desktop STATIC ${_tray_dir}/desktop.cpp)
target_include_directories(korvane_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvane_desktop PUBLIC korvane_util)

add_library(korvane_desktop_gtk STATIC ${_tray_dir}/desktop_gtk.cpp ${_tray_dir}/single_instance.cpp)
target_link_libraries(korvane_desktop_gtk PUBLIC korvane_desktop korvane_serviceclient PkgConfig::GTK3)
target_compile_definitions(korvane_desktop_gtk PRIVATE KORVANE_BUNDLE_ID="${KORVANE_BUNDLE_ID}")

add_library(korvane_trayapp_core STATIC
  ${_tray_dir}/tray_menu.cpp
  ${_tray_dir}/tray_actions.cpp
  ${_tray_dir}/tray_notices.cpp
  ${_tray_dir}/tray_change_notices.cpp
  ${_tray_dir}/tray_status.cpp
  ${_tray_dir}/tray_context.cpp)
target_include_directories(korvane_trayapp_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvane_trayapp_core PUBLIC
  korvane_desktop korvane_autostart korvane_serviceclient korvane_util
  Threads::Threads)

pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_library(korvane_trayapp STATIC ${_tray_dir}/tray_main.cpp ${_tray_dir}/tray_hosts_gtk.cpp)
target_link_libraries(korvane_trayapp PUBLIC
  korvane_trayapp_core korvane_desktop_gtk korvane_tray korvane_native_helpers PkgConfig::GTK3 PkgConfig::X11
  Threads::Threads)
