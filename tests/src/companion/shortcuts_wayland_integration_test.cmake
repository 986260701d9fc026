if(NOT TARGET PkgConfig::ORVANE_TEST_GTK_X11)
  pkg_check_modules(ORVANE_TEST_GTK_X11 REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 x11)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_GTK_X11)
