# The loopback device server stands in for the old server.
target_link_libraries(${target} PRIVATE test_support)
