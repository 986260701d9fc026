target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp)
target_link_libraries(${target} PRIVATE test_support X11)
# The stand-in status-notifier watcher (python-dbusmock) for a desktop that shows tray icons.
if(NOT TARGET PkgConfig::ORVANE_E2E_SHORTCUTS)
  pkg_check_modules(ORVANE_E2E_SHORTCUTS REQUIRED IMPORTED_TARGET gio-2.0)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_E2E_SHORTCUTS)
