target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp)
# The first-run page is read through the accessibility bus (gio; atspi-2 for its role numbers); the
# linked server's pages are served on the test's loop (libsoup); the fake browser is a support file.
if(NOT TARGET PkgConfig::ORVANE_E2E_FIRST_RUN)
  pkg_check_modules(ORVANE_E2E_FIRST_RUN REQUIRED IMPORTED_TARGET gio-2.0 atspi-2 libsoup-3.0)
endif()
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(${target} PRIVATE test_support X11 PkgConfig::ORVANE_E2E_FIRST_RUN)
