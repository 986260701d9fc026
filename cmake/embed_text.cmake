# orvane_embed_text(<target> NAMESPACE <ns> TEXTS <NAME> <file> [<NAME> <file> ...])
#
# Makes the static library <target> defining `const std::string_view ns::NAME` for each file,
# holding its bytes exactly as they are (no newline added or dropped). The source is remade when
# a file changes. Declare it in C++ as `namespace ns { extern const std::string_view NAME; }`.
#
# Run with -P, this file writes that source: -DOUT=<file.cpp> -DNAMESPACE=<ns> -DCOUNT=<n>
# -DTEXT_0=<NAME|file> ... -DTEXT_<n-1>=<NAME|file>
include_guard(GLOBAL)
set(ORVANE_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(orvane_embed_text target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "TEXTS" ${ARGN})
  list(LENGTH ARG_TEXTS count)
  math(EXPR odd "${count} % 2")
  if(NOT ARG_NAMESPACE OR count EQUAL 0 OR odd)
    message(FATAL_ERROR "orvane_embed_text(${target}): NAMESPACE and pairs of TEXTS are required")
  endif()
  set(pairs "")
  set(files "")
  set(n 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_TEXTS ${i} name)
    list(GET ARG_TEXTS ${j} file)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND pairs "-DTEXT_${n}=${name}|${file}")
    math(EXPR n "${n} + 1")
    list(APPEND files ${file})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_texts.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} -DCOUNT=${n} ${pairs}
            -P ${ORVANE_EMBED_TEXT_SCRIPT}
    DEPENDS ${files} ${ORVANE_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${files}"
    VERBATIM)
  add_library(${target} STATIC ${out})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  set(code "// Generated from the embedded text files; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
  math(EXPR last "${COUNT} - 1")
  foreach(i RANGE 0 ${last})
    set(pair "${TEXT_${i}}")
    string(REPLACE "|" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    file(SIZE ${file} size)
    file(READ ${file} hex HEX)
    # One string literal per 32 bytes, every byte a \x escape (so no escape runs into the next).
    string(LENGTH "${hex}" digits)
    set(lines "")
    set(at 0)
    while(at LESS digits)
      string(SUBSTRING "${hex}" ${at} 64 piece)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" piece "${piece}")
      string(APPEND lines "    \"${piece}\"\n")
      math(EXPR at "${at} + 64")
    endwhile()
    string(APPEND code "\nnamespace {\nconstexpr char ${name}_bytes[] =\n${lines}    \"\";\n}  // namespace\n")
    string(APPEND code "extern const std::string_view ${name};\nconst std::string_view ${name}(${name}_bytes, ${size});\n")
  endforeach()
  string(APPEND code "\n}  // namespace ${NAMESPACE}\n")
  file(WRITE ${OUT}.tmp "${code}")
  file(RENAME ${OUT}.tmp ${OUT})
endif()
