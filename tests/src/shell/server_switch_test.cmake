# Connect is tried against the loopback stand-in of a server.
target_link_libraries(${target} PRIVATE test_support)
