# The bridge measured in a real webview: the test fixture pages and GTK for the main loop.
include(${CMAKE_SOURCE_DIR}/tests/framework/fixtures/pages.cmake)
pkg_check_modules(BENCH_GUI REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(bench_${name} PRIVATE test_fixture_pages PkgConfig::BENCH_GUI)
