# The fixture server script.
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
# The loopback device server answers the broken cases.
target_link_libraries(${target} PRIVATE test_support)
