if(NOT TARGET PkgConfig::ORVANE_E2E_CALLS)
  pkg_check_modules(ORVANE_E2E_CALLS REQUIRED IMPORTED_TARGET gio-unix-2.0)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_CALLS)
