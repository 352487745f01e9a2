# Files compiled into a library, so that nothing has to be found on disk at run time.
#
#   quorix_embed_file(target INPUT file NAMESPACE ns FUNCTION name)
#
# adds to `target` a generated source defining `std::string_view ns::name()`, which returns
# the file's bytes exactly as stored. Every byte is written as a hex escape, so no content
# (quotes, backslashes, line endings, any encoding) can change on the way into the binary.
# Editing the file regenerates the source and rebuilds the target.
#
# The same file, run with `cmake -P`, is the generator itself.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  if(hex_len EQUAL 0)
    message(FATAL_ERROR "embedded file ${INPUT} is empty")
  endif()
  math(EXPR byte_count "${hex_len} / 2")
  set(lines "")
  set(pos 0)
  while(pos LESS hex_len)
    string(SUBSTRING "${hex}" ${pos} 64 chunk)
    string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
    string(APPEND lines "    \"${chunk}\"\n")
    math(EXPR pos "${pos} + 64")
  endwhile()
  file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() {
  static constexpr char bytes[] =
${lines}    \"\";
  static_assert(sizeof(bytes) == ${byte_count} + 1);
  return {bytes, ${byte_count}};
}

}  // namespace ${NAMESPACE}
")
  return()
endif()

function(quorix_embed_file target)
  cmake_parse_arguments(ARG "" "INPUT;NAMESPACE;FUNCTION" "" ${ARGN})
  get_filename_component(input "${ARG_INPUT}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_FUNCTION}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}"
            "-DINPUT=${input}" "-DOUTPUT=${output}"
            "-DNAMESPACE=${ARG_NAMESPACE}" "-DFUNCTION=${ARG_FUNCTION}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${input}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
