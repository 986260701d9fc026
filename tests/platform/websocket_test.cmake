# The loopback device server stands in for the peer.
target_link_libraries(${target} PRIVATE test_support)
