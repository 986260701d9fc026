include(${CMAKE_CURRENT_LIST_DIR}/gtk_tests.cmake.inc)
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_GTK)
