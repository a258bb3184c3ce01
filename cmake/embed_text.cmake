# Turns the file INPUT into a C++ source OUTPUT defining orvo::embedded::NAME() (openrpc_text
# unless NAME is given).
if(NOT DEFINED NAME)
  set(NAME openrpc_text)
endif()
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "#include <string_view>\n"
  "namespace orvo::embedded {\n"
  "namespace { constexpr char kBytes[] = {${bytes} 0}; }\n"
  "std::string_view ${NAME}() { return {kBytes, ${byte_count}}; }\n"
  "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
