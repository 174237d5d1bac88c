# Turns a file into a C++ source holding its bytes:
#   cmake -DINPUT=f -DOUTPUT=f.cpp -DSYMBOL=name [-DDEPFILE=f.cpp.d] -P embed.cmake
# The array carries one trailing NUL so text can be used as a C string;
# the size excludes it.
#
# A text file may pull in a file that stands beside it: a line holding nothing but
#   <!-- @include name -->   /* @include name */   or   // @include name
# is replaced by that file's contents. DEPFILE lists what was pulled in, so the
# build redoes the file when one of them changes.
set(marker "[ \t]*(<!--|/\\*|//)[ \t]*@include[ \t]+([A-Za-z0-9._-]+)[ \t]*(-->|\\*/)?[ \t]*")
set(deps "${INPUT}")
file(STRINGS "${INPUT}" markers REGEX "^${marker}$")
if(markers)
  get_filename_component(dir "${INPUT}" DIRECTORY)
  file(READ "${INPUT}" rest)
  set(text "")
  # Each marker in turn, from the start of a line to the end of it; what a
  # marker brings in is not looked at again.
  while(rest MATCHES "(^|\n)(${marker})(\n|$)")
    set(lead "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_4}")
    string(LENGTH "${CMAKE_MATCH_0}" length)
    string(FIND "${rest}" "${CMAKE_MATCH_0}" at)
    string(SUBSTRING "${rest}" 0 ${at} before)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    if(NOT EXISTS "${dir}/${name}")
      message(FATAL_ERROR "${INPUT}: no ${name} beside it to include")
    endif()
    file(READ "${dir}/${name}" part)
    if(NOT part MATCHES "\n$")
      string(APPEND part "\n")
    endif()
    string(APPEND text "${before}${lead}${part}")
    list(APPEND deps "${dir}/${name}")
  endwhile()
  string(APPEND text "${rest}")
  string(HEX "${text}" hex)
else()
  file(READ "${INPUT}" hex HEX)
endif()
if(DEPFILE)
  list(REMOVE_DUPLICATES deps)
  string(REPLACE " " "\\ " deps "${deps}")
  string(REPLACE ";" " " deps "${deps}")
  file(WRITE "${DEPFILE}" "${OUTPUT}: ${deps}\n")
endif()
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// generated from ${INPUT}\n#include <cstddef>\n"
  "extern const unsigned char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n")
