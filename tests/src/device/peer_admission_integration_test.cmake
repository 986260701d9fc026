# The other account's stand-in (support/fake-instance-server) and the person's loopback server.
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
target_link_libraries(${target} PRIVATE test_support)
