if(NOT TARGET PkgConfig::ORVANE_TEST_GTK)
  pkg_check_modules(ORVANE_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 x11)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_GTK)
# The mock portal (test support).
target_link_libraries(${target} PRIVATE test_support)
