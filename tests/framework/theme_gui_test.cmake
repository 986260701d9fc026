include(${CMAKE_CURRENT_LIST_DIR}/gtk_tests.cmake.inc)
target_link_libraries(test_framework_theme_gui_test PRIVATE PkgConfig::ORVANE_TEST_GTK)
include(${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pages.cmake)
target_link_libraries(${target} PRIVATE test_fixture_pages)
