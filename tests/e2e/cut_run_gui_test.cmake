# The linked server's pages are served on the test's loop (libsoup); the fake browser is a
# support file.
if(NOT TARGET PkgConfig::ORVANE_E2E_CUT_RUN)
  pkg_check_modules(ORVANE_E2E_CUT_RUN REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0)
endif()
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_CUT_RUN)
