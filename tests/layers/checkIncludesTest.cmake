# The include check of the layers (cmake/checkIncludes.cmake) on a small
# tree of two layers under src/, low and high, and a third, tree, that is a
# folder outside src/ (as the simulator's) and may use low: each case writes
# one file of a layer with one include and runs the check of that layer.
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
file(WRITE ${WORK}/tree/own.h "#pragma once\n")
file(WRITE ${WORK}/tree/deep/inner.h "#pragma once\n")
file(WRITE ${WORK}/outside.h "#pragma once\n")
set(caseOf_low ${src}/low/case.cpp)
set(caseOf_high ${src}/high/case.cpp)
set(caseOf_tree ${WORK}/tree/case.cpp)
file(WRITE ${WORK}/table.cmake
  "set(QUORRAL_LAYER_OWNERS [[low=low;lowUnit=low;high=high;highUnit=high]])\n"
  "set(QUORRAL_LAYER_TREES [[${WORK}/tree=tree]])\n"
  "set(QUORRAL_LAYER_REACH_low [[low]])\n"
  "set(QUORRAL_LAYER_REACH_high [[high;low]])\n"
  "set(QUORRAL_LAYER_REACH_tree [[tree;low]])\n"
  "set(QUORRAL_LAYER_FILES_low [[${caseOf_low}]])\n"
  "set(QUORRAL_LAYER_FILES_high [[${caseOf_high}]])\n"
  "set(QUORRAL_LAYER_FILES_tree [[${caseOf_tree}]])\n")

# layer | include (in angle brackets when it starts with "<") | expected:
# "ok" or a part of the fault's text
set(cases
  "low|low/base.h|ok"
  "low|sibling.h|ok"
  "low|lowUnit.h|ok"
  "low|<vector>|ok"
  "low|nowhere/missing.h|ok"
  "high|low/base.h|ok"
  "high|lowUnit.h|ok"
  "high|../lowUnit.h|ok"
  "low|high/top.h|includes \"high/top.h\" of layer high, which layer low may not use"
  "low|highUnit.h|includes \"highUnit.h\" of layer high"
  "low|../high/top.h|includes \"../high/top.h\" of layer high"
  "low|  #  include \"high/top.h\"|includes \"high/top.h\" of layer high"
  "high|stray/loose.h|includes \"stray/loose.h\", which belongs to no layer"
  "high|../../outside.h|includes \"../../outside.h\", which belongs to no layer"
  # Angle brackets: looked up in the include folders (src/, the trees), never
  # beside the file.
  "high|<low/base.h>|ok"
  "low|<sibling.h>|ok"
  "low|<high/top.h>|includes <high/top.h> of layer high, which layer low may not use"
  "low|#include<highUnit.h>|includes <highUnit.h> of layer high"
  "high|<stray/loose.h>|includes <stray/loose.h>, which belongs to no layer"
  # A tree outside src/ is a layer like the others, and an include folder.
  "tree|own.h|ok"
  "tree|<deep/inner.h>|ok"
  "tree|low/base.h|ok"
  "tree|<lowUnit.h>|ok"
  "tree|high/top.h|includes \"high/top.h\" of layer high, which layer tree may not use"
  "tree|<highUnit.h>|includes <highUnit.h> of layer high"
  "low|own.h|includes \"own.h\" of layer tree, which layer low may not use"
  "low|../../tree/deep/inner.h|includes \"../../tree/deep/inner.h\" of layer tree")

set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 layer)
  list(GET fields 1 included)
  list(GET fields 2 expected)
  if(included MATCHES "include")
    set(line "${included}")
  elseif(included MATCHES "^<")
    set(line "#include ${included}")
  else()
    set(line "#include \"${included}\"")
  endif()
  set(caseFile ${caseOf_${layer}})
  file(RELATIVE_PATH shown ${WORK} ${caseFile})
  file(WRITE ${caseFile} "// a unit\n${line}\nint x;\n")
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
    set(expected "${shown} ${expected}")
    string(FIND "${out}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${layer}: ${line}: refused without \"${expected}\":\n${out}")
    endif()
  endif()
endforeach()
