# The loopback device server; a gnome-keyring of the test's own (no keyring of the session),
# whose keyrings live on a small file system the test fills.
pkg_check_modules(FULL_STORE_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(${target} PRIVATE test_support PkgConfig::FULL_STORE_LIBSECRET)
set_tests_properties(${area}/${name} PROPERTIES ENVIRONMENT "ORVANE_TEST_KEYRING=none")
