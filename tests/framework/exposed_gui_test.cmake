include(${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pages.cmake)
target_link_libraries(${target} PRIVATE test_fixture_pages PkgConfig::TEST_CRYPTO PkgConfig::TEST_GUI)
# The screen's pixels and a window of the test's own over them (test support).
target_link_libraries(${target} PRIVATE test_support)
