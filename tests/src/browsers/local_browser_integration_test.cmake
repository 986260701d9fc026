target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
# The real browser's launch and its whole close take seconds each.
set_tests_properties(src/browsers/local_browser_integration_test PROPERTIES TIMEOUT 600)
