# The rule lives in framework/src, on cairo alone.
pkg_check_modules(ORVANE_TEST_CAIRO REQUIRED IMPORTED_TARGET cairo)
target_link_libraries(${target} PRIVATE PkgConfig::ORVANE_TEST_CAIRO)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/framework/src)
