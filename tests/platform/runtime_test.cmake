# The main-thread hop is tested under a real GLib main loop.
pkg_check_modules(RUNTIME_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(test_platform_runtime_test PRIVATE PkgConfig::RUNTIME_TEST_GLIB)
