# The helper that crashes on purpose, started by the test with fork and exec.
add_executable(crash_child ${CMAKE_CURRENT_SOURCE_DIR}/crash_child.cpp)
if(NOT TARGET PkgConfig::ORVANE_TEST_GLIB)
  pkg_check_modules(ORVANE_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
endif()
target_link_libraries(crash_child PRIVATE mirevo_app PkgConfig::ORVANE_TEST_GLIB)
target_include_directories(crash_child PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(${target} crash_child)
target_compile_definitions(${target} PRIVATE ORVANE_CRASH_CHILD="$<TARGET_FILE:crash_child>")
