target_compile_definitions(${target} PRIVATE ORVANE_FAKE_BWRAP="${CMAKE_SOURCE_DIR}/tests/support/fake-bwrap")
