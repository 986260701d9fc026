if(NOT TARGET PkgConfig::ORVANE_E2E_KEYRING)
  pkg_check_modules(ORVANE_E2E_KEYRING REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0 libsecret-1)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_KEYRING)
