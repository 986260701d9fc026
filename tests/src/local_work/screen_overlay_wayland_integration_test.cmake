# GLib's loop for the application, GDBus for the desktop session (test support).
if(NOT TARGET PkgConfig::ORVANE_TEST_GTK)
  pkg_check_modules(ORVANE_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 x11)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_GTK test_support)
