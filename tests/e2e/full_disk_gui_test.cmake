# A gnome-keyring of the test's own (no keyring of the session), its keyrings on a small file
# system the test fills; the stand-in status-notifier watcher (python-dbusmock) for the tray's
# tooltip; the first-run page and the dialogs are read through the accessibility bus (atspi-2 for
# its role numbers).
if(NOT TARGET PkgConfig::ORVANE_E2E_FULL_DISK)
  pkg_check_modules(ORVANE_E2E_FULL_DISK REQUIRED IMPORTED_TARGET gtk+-3.0 gio-unix-2.0 libsoup-3.0 libsecret-1 atspi-2)
endif()
target_link_libraries(${target} PRIVATE test_support PkgConfig::ORVANE_E2E_FULL_DISK)
set_tests_properties(${area}/${name} PROPERTIES ENVIRONMENT "ORVANE_TEST_KEYRING=none")
