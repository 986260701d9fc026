# A child with a system-call filter shows that no write ever sets the umask.
pkg_check_modules(FILES_TEST_SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
target_link_libraries(${target} PRIVATE PkgConfig::FILES_TEST_SECCOMP)
