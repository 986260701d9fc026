# What the set-up test needs: the fake docker, the tray watcher and the accessibility bus.
include(${CMAKE_CURRENT_SOURCE_DIR}/local_setup_gui_test.cmake)
