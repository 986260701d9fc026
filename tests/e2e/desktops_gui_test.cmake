# The stand-in status-notifier watcher and the loopback server (libsoup) on the GLib main loop.
if(NOT TARGET PkgConfig::ORVANE_E2E_DESKTOPS)
  pkg_check_modules(ORVANE_E2E_DESKTOPS REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0 wayland-client)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_DESKTOPS X11 Xext)
# The X server is asked with Xlib; a wlroots compositor gets a pointer of the test's own
# (wlr-virtual-pointer, described beside wlr-screencopy).
get_filename_component(wlr_unstable ${ORVANE_WLR_SCREENCOPY_XML} DIRECTORY)
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/desktops_x11.cpp ${CMAKE_CURRENT_SOURCE_DIR}/x11_close.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/wayland_pointer.cpp)
orvane_wayland_protocol(${target} ${wlr_unstable}/wlr-virtual-pointer-unstable-v1.xml wlr-virtual-pointer-unstable-v1)
# On KWin the pointer is KWin's fake input (described in plasma-wayland-protocols).
find_file(ORVANE_KDE_FAKE_INPUT_XML fake-input.xml PATHS /usr/share/plasma-wayland-protocols NO_DEFAULT_PATH)
if(ORVANE_KDE_FAKE_INPUT_XML)
  orvane_wayland_protocol(${target} ${ORVANE_KDE_FAKE_INPUT_XML} fake-input)
  target_compile_definitions(${target} PRIVATE ORVANE_E2E_FAKE_INPUT=1)
endif()
