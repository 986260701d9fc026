if(NOT TARGET PkgConfig::ORVANE_E2E_AGENT)
  pkg_check_modules(ORVANE_E2E_AGENT REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_AGENT)
