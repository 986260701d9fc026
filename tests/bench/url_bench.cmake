target_compile_definitions(bench_url_bench PRIVATE ORVANE_BENCH_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
