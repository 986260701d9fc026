target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp)
target_link_libraries(${target} PRIVATE test_support X11)
