include(${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pages.cmake)
target_link_libraries(${target} PRIVATE test_fixture_pages PkgConfig::TEST_CRYPTO PkgConfig::TEST_GUI)
