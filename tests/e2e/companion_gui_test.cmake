# The stand-in status-notifier watcher and the loopback server (libsoup) on the GLib main loop.
if(NOT TARGET PkgConfig::ORVANE_E2E_COMPANION)
  pkg_check_modules(ORVANE_E2E_COMPANION REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_COMPANION)
# The screen's pixels are read with Xlib.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp ${CMAKE_CURRENT_SOURCE_DIR}/screen_samples.cpp)
target_link_libraries(${target} PRIVATE X11)
