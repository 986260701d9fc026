# The test locks and unlocks the store itself through libsecret and GDBus.
pkg_check_modules(SECRET_TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(test_platform_secret_locked_integration_test PRIVATE PkgConfig::SECRET_TEST_LIBSECRET)
