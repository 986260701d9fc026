# The fake docker, its instance stand-in, the status-notifier watcher for the tray, and the
# accessibility bus (gio) through which the page is read.
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
if(NOT TARGET PkgConfig::ORVANE_E2E_LOCAL)
  pkg_check_modules(ORVANE_E2E_LOCAL REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 atspi-2)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_LOCAL)
