# A small xdg-shell client paints the window that is captured; libpng reads the answer back.
pkg_get_variable(ORVANE_TEST_WAYLAND_PROTOCOLS wayland-protocols pkgdatadir)
orvane_wayland_protocol(${target} ${ORVANE_TEST_WAYLAND_PROTOCOLS}/stable/xdg-shell/xdg-shell.xml xdg-shell)
if(NOT TARGET PkgConfig::ORVANE_TEST_WAYLAND)
  pkg_check_modules(ORVANE_TEST_WAYLAND REQUIRED IMPORTED_TARGET wayland-client libpng)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_WAYLAND)
