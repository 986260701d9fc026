include(${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/gtk_tests.cmake.inc)
target_link_libraries(${target} PRIVATE test_fixture_pages PkgConfig::TEST_CRYPTO PkgConfig::TEST_GUI PkgConfig::ORVANE_TEST_GTK)
