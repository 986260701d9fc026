include(${CMAKE_CURRENT_LIST_DIR}/gtk_tests.cmake.inc)
# The desktop session, and KWin's fake input as the test's keyboard (plasma-wayland-protocols).
if(NOT TARGET PkgConfig::ORVANE_TEST_WAYLAND_CLIENT)
  pkg_check_modules(ORVANE_TEST_WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_GTK PkgConfig::ORVANE_TEST_WAYLAND_CLIENT test_support)
find_file(ORVANE_KDE_FAKE_INPUT_XML fake-input.xml PATHS /usr/share/plasma-wayland-protocols NO_DEFAULT_PATH REQUIRED)
orvane_wayland_protocol(${target} ${ORVANE_KDE_FAKE_INPUT_XML} fake-input)
