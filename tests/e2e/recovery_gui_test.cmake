# The first-run page is read through the accessibility bus (atspi-2 for its role numbers).
if(NOT TARGET PkgConfig::ORVANE_E2E_RECOVERY)
  pkg_check_modules(ORVANE_E2E_RECOVERY REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0 atspi-2)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_RECOVERY)
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp)
target_link_libraries(${target} PRIVATE X11)
