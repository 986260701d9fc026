# The fake docker and systemctl.
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp)
target_link_libraries(${target} PRIVATE test_support X11)
