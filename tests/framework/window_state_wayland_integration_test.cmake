include(${CMAKE_CURRENT_LIST_DIR}/gtk_tests.cmake.inc)
target_link_libraries(test_framework_window_state_wayland_integration_test PRIVATE PkgConfig::ORVANE_TEST_GTK)
# The test looks at the store's header from framework/src.
target_include_directories(test_framework_window_state_wayland_integration_test PRIVATE ${CMAKE_SOURCE_DIR}/framework/src)
