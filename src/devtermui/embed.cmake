# Writes the C++ source that embeds every file under DIST, and the header that declares it.
#   cmake -DDIST=<dir> -DOUT_CPP=<file> -DOUT_H=<file> -P embed.cmake
# Each file's SHA-256 goes into the source, so the object is rebuilt (and ccache misses)
# exactly when some embedded file changed.

if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "devtermui: ${DIST} has no index.html")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)

set(asm "")
set(table "")
set(decls "")
set(i 0)
foreach(f IN LISTS files)
  if(f MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "devtermui: unusable file name ${f}")
  endif()
  file(SHA256 "${DIST}/${f}" sum)
  string(APPEND asm
    "    \".balign 16\\n\"\n"
    "    \".globl velmor_devtermui_f${i}_begin, velmor_devtermui_f${i}_end\\n\"\n"
    "    \".hidden velmor_devtermui_f${i}_begin, velmor_devtermui_f${i}_end\\n\"\n"
    "    \"velmor_devtermui_f${i}_begin:\\n\"\n"
    "    \".incbin \\\"${DIST}/${f}\\\"\\n\"  // sha256 ${sum}\n"
    "    \"velmor_devtermui_f${i}_end:\\n\"\n")
  string(APPEND table "    {\"${f}\", velmor_devtermui_f${i}_begin, velmor_devtermui_f${i}_end},\n")
  string(APPEND decls "extern const char velmor_devtermui_f${i}_begin[];\nextern const char velmor_devtermui_f${i}_end[];\n")
  math(EXPR i "${i} + 1")
endforeach()

file(CONFIGURE OUTPUT "${OUT_CPP}" @ONLY CONTENT
"// Generated from the browser client's build; do not edit.
#include \"devtermui/devtermui_files.h\"

__asm__(
    \".section .rodata\\n\"
@asm@    \".previous\\n\");

extern \"C\" {
@decls@}

namespace velmor::devtermui::detail {
const EmbeddedFile kEmbedded[@i@] = {
@table@};
}  // namespace velmor::devtermui::detail
")

file(CONFIGURE OUTPUT "${OUT_H}" @ONLY CONTENT
"// Generated from the browser client's build; do not edit.
#pragma once

namespace velmor::devtermui::detail {
struct EmbeddedFile {
  const char* name;
  const char* begin;
  const char* end;
};
extern const EmbeddedFile kEmbedded[@i@];
}  // namespace velmor::devtermui::detail
")
