# The tray application: main loop, menu content, actions, desktop services.
add_library(korvane_trayapp STATIC ${CMAKE_CURRENT_LIST_DIR}/tray_main.cpp)
target_include_directories(korvane_trayapp PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvane_trayapp PUBLIC korvane_serviceclient)
