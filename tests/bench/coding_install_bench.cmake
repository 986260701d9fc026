# The loopback download server and the Node.js archive of the test src/coding/node_archive.
target_compile_definitions(bench_${name} PRIVATE ORVANE_TEST_SUPPORT="${CMAKE_SOURCE_DIR}/tests/support"
                                                 ORVANE_NODE_ARCHIVE_DIR="${CMAKE_BINARY_DIR}/test-cache/coding-runtime")
