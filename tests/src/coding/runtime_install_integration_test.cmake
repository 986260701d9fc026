# The loopback download server, and the real Node.js archive made from the npm registry's copy
# before the test runs (kept in the build folder between runs).
set(ORVANE_NODE_ARCHIVE_DIR ${CMAKE_BINARY_DIR}/test-cache/coding-runtime)
target_compile_definitions(${target} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support"
                                             ORVANE_NODE_ARCHIVE_DIR="${ORVANE_NODE_ARCHIVE_DIR}")
add_test(NAME src/coding/node_archive COMMAND ${CMAKE_SOURCE_DIR}/tests/support/fetch-node-archive ${ORVANE_NODE_ARCHIVE_DIR})
set_tests_properties(src/coding/node_archive PROPERTIES LABELS integration FIXTURES_SETUP node_archive)
set_tests_properties(${area}/${name} PROPERTIES FIXTURES_REQUIRED node_archive TIMEOUT 1200)
