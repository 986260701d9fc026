# GDBus for the portal stand-in.
if(NOT TARGET PkgConfig::ORVANE_TEST_GIO)
  pkg_check_modules(ORVANE_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_GIO)
