# The page server measured on a folder shaped like the first-run pages, and on ui/ itself.
orvane_embed_assets(bench_pages DIR ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/pages SYMBOL bench_fixtures::pages)
target_link_libraries(bench_${name} PRIVATE bench_pages)
