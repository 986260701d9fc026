target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
