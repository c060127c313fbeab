# The tray application: main loop, menu content, actions, desktop services.
# Decisions (menu content, join output, routes, expiry) live in plain C++;
# desktop_gtk.cpp is the only GTK code here.
set(_tray_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(korvane_trayapp STATIC
  ${_tray_dir}/tray_main.cpp
  ${_tray_dir}/tray_menu.cpp
  ${_tray_dir}/tray_actions.cpp
  ${_tray_dir}/tray_child.cpp
  ${_tray_dir}/tray_context.cpp
  ${_tray_dir}/desktop.cpp
  ${_tray_dir}/desktop_gtk.cpp)
target_include_directories(korvane_trayapp PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvane_trayapp PUBLIC
  korvane_serviceclient korvane_tray korvane_util korvane_native_helpers
  $<TARGET_NAME_IF_EXISTS:korvane_shell>
  PkgConfig::GTK3 PkgConfig::LIBNOTIFY Threads::Threads)
target_compile_definitions(korvane_trayapp PRIVATE KORVANE_BUNDLE_ID="${KORVANE_BUNDLE_ID}")
