# The fake administrator prompt, package managers, usermod, id, docker and systemctl.
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support")
