# Run as a script (cmake -P): writes OUTPUT, a C++ source holding every file
# under ROOT as a byte array, with the lookup table find_resource() reads.
file(GLOB_RECURSE _files RELATIVE ${ROOT} ${ROOT}/*)
list(SORT _files)
set(_body "")
set(_table "")
set(_index 0)
foreach(_rel IN LISTS _files)
  file(READ ${ROOT}/${_rel} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "alignas(8) const unsigned char r${_index}[] = {${_bytes}0};\n")
  string(APPEND _table "    {\"${_rel}\", {reinterpret_cast<const char*>(r${_index}), ${_size}}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from the resources folder at build time; do not edit.
#include \"corvane/embedded_resources.hpp\"

#include <map>

namespace corvane {
namespace {
${_body}
}  // namespace

const std::map<std::string_view, std::string_view, std::less<>>& embedded_resource_table() {
  static const std::map<std::string_view, std::string_view, std::less<>> table = {
${_table}  };
  return table;
}

}  // namespace corvane
")
# Only touch the output when it changed, so an unrelated re-run rebuilds nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
