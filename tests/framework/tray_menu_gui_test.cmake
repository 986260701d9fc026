include(${CMAKE_CURRENT_LIST_DIR}/gtk_tests.cmake.inc)
target_link_libraries(test_framework_tray_menu_gui_test PRIVATE PkgConfig::ORVANE_TEST_GTK)
target_include_directories(test_framework_tray_menu_gui_test PRIVATE ${CMAKE_SOURCE_DIR}/framework/src)
