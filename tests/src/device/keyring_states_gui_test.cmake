# The loopback device server; a gnome-keyring of the test's own (no keyring of the session), its
# collections locked and unlocked through libsecret and GDBus.
pkg_check_modules(KEYRING_STATES_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(${target} PRIVATE test_support PkgConfig::KEYRING_STATES_LIBSECRET)
set_tests_properties(${area}/${name} PROPERTIES ENVIRONMENT "ORVANE_TEST_KEYRING=none")
