# The loopback device server; the keyring is locked and unlocked through libsecret and GDBus.
pkg_check_modules(LOCKED_TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(${target} PRIVATE test_support PkgConfig::LOCKED_TEST_LIBSECRET)
