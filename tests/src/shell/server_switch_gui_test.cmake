# The real console window and the real question; the loopback stand-in of a slow server; the
# session's keyring locked and unlocked through libsecret and GDBus.
if(NOT TARGET PkgConfig::ORVANE_TEST_SWITCH_GUI)
  pkg_check_modules(ORVANE_TEST_SWITCH_GUI REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsecret-1)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_TEST_SWITCH_GUI)
