# The include check of the layers (cmake/checkIncludes.cmake) on a small
# tree of two layers, low and high: each case writes one file of a layer
# with one include and runs the check of that layer.
#   cmake -DCHECK=cmake/checkIncludes.cmake -DWORK=folder -P checkIncludesTest.cmake
cmake_minimum_required(VERSION 3.25)
set(src ${WORK}/src)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${src}/low/base.h "#pragma once\n")
file(WRITE ${src}/low/sibling.h "#pragma once\n")
file(WRITE ${src}/lowUnit.h "#pragma once\n")
file(WRITE ${src}/high/top.h "#pragma once\n")
file(WRITE ${src}/highUnit.h "#pragma once\n")
file(WRITE ${src}/stray/loose.h "#pragma once\n")
file(WRITE ${WORK}/table.cmake
  "set(QUORRAL_LAYER_OWNERS [[low=low;lowUnit=low;high=high;highUnit=high]])\n"
  "set(QUORRAL_LAYER_REACH_low [[low]])\n"
  "set(QUORRAL_LAYER_REACH_high [[high;low]])\n"
  "set(QUORRAL_LAYER_FILES_low [[${src}/low/case.cpp]])\n"
  "set(QUORRAL_LAYER_FILES_high [[${src}/high/case.cpp]])\n")

# layer | include | expected: "ok" or a part of the fault's text
set(cases
  "low|low/base.h|ok"
  "low|sibling.h|ok"
  "low|lowUnit.h|ok"
  "low|vector|ok"
  "low|nowhere/missing.h|ok"
  "high|low/base.h|ok"
  "high|lowUnit.h|ok"
  "high|../lowUnit.h|ok"
  "low|high/top.h|includes \"high/top.h\" of layer high, which layer low may not use"
  "low|highUnit.h|includes \"highUnit.h\" of layer high"
  "low|../high/top.h|includes \"../high/top.h\" of layer high"
  "low|  #  include \"high/top.h\"|includes \"high/top.h\" of layer high"
  "high|stray/loose.h|includes \"stray/loose.h\", which belongs to no layer")

set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 included)
  list(GET fields 2 expected)
  if(included MATCHES "include")
    set(line "${included}")
  elseif(included STREQUAL "vector")
    set(line "#include <vector>")
  else()
    set(line "#include \"${included}\"")
  endif()
  file(WRITE ${src}/${layer}/case.cpp "// a unit\n${line}\nint x;\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DTABLE=${WORK}/table.cmake -DSOURCE=${src} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${layer}: ${line}: refused, expected to pass:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${layer}: ${line}: passed, expected: ${expected}")
  else()
    string(FIND "${out}" "src/${layer}/case.cpp ${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${layer}: ${line}: refused without \"${expected}\":\n${out}")
    endif()
  endif()
endforeach()
