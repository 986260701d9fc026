if(NOT TARGET PkgConfig::ORVANE_E2E_LINK)
  pkg_check_modules(ORVANE_E2E_LINK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_LINK)
# The other account's stand-in (support/fake-instance-server).
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
