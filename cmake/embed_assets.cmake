# orvane_embed_assets(<target> DIR <folder> SYMBOL <ns::name>)
#
# Makes the static library <target> holding `const framework::AssetTable ns::name`: every file
# directly in <folder>, Brotli-compressed, with the SHA-256 hash sources of its scripts. The table
# is remade when a file of the folder changes, appears or goes. A missing or empty folder gives an
# empty table. Declare it in C++ as `namespace ns { extern const framework::AssetTable name; }`.
include_guard(GLOBAL)

pkg_check_modules(ORVANE_EMBED_DEPS REQUIRED IMPORTED_TARGET libbrotlienc libcrypto)
add_executable(orvane_embed ${CMAKE_CURRENT_LIST_DIR}/../framework/tools/embed_assets.cpp)
target_link_libraries(orvane_embed PRIVATE PkgConfig::ORVANE_EMBED_DEPS)

function(orvane_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;SYMBOL" "" ${ARGN})
  if(NOT ARG_DIR OR NOT ARG_SYMBOL)
    message(FATAL_ERROR "orvane_embed_assets(${target}): DIR and SYMBOL are required")
  endif()
  # The glob re-runs at every build, so new or removed files remake the table.
  file(GLOB files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${ARG_DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND orvane_embed ${out} ${ARG_SYMBOL} ${ARG_DIR}
    DEPENDS orvane_embed ${files}
    COMMENT "Embedding the pages of ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC framework)
endfunction()
