# The loopback origins are a libsoup server on the test's main loop.
if(NOT TARGET PkgConfig::ORVANE_TEST_SOUP)
  pkg_check_modules(ORVANE_TEST_SOUP REQUIRED IMPORTED_TARGET gtk+-3.0 libsoup-3.0)
endif()
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_SOUP)
