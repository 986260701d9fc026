# The connection page is read through the accessibility bus (atspi-2 for its role numbers).
if(NOT TARGET PkgConfig::ORVANE_E2E_SWITCH)
  pkg_check_modules(ORVANE_E2E_SWITCH REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0 atspi-2)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_SWITCH)
