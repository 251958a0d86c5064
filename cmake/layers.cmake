# The program is built as a stack of static libraries, one per layer. A
# layer links the layers it may use, and the same links are the table of
# the includes it may make: before a layer's units compile, its sources are
# checked (cmake/checkIncludes.cmake), and an include of a file of a layer
# it does not link (one that climbs, or one that skips its link), quoted or
# in angle brackets, fails the build, naming the file and the include.
#
# quorral_layer(NAME [DIRS folder...] [FILES unit...] [TREES folder...] [USES layer...])
#   DIRS   folders under src/ whose own files belong to the layer (not
#          their subfolders, which are named on their own)
#   FILES  units at the root of src/, by name without extension
#   TREES  folders of the repository outside src/ that belong to the layer
#          whole, subfolders and all, and are include folders of its
#          library (the simulator's sim/)
#   USES   the layers below it that it may use
# The library is quorral_NAME. The programs' own mains
# (QUORRAL_PROGRAM_SOURCES) are checked with their folder's layer but are
# not part of its library. quorral_layers_done() writes the table once
# every layer is declared.

set(QUORRAL_LAYER_TABLE ${CMAKE_BINARY_DIR}/layers/table.cmake)
set(QUORRAL_LAYER_CHECK ${CMAKE_SOURCE_DIR}/cmake/checkIncludes.cmake)
set(QUORRAL_LAYERS)
set(QUORRAL_LAYER_OWNERS)
set(QUORRAL_LAYER_TREES)

function(quorral_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "DIRS;FILES;TREES;USES")
  set(src ${CMAKE_SOURCE_DIR}/src)
  set(sources)
  set(files)
  set(owners ${QUORRAL_LAYER_OWNERS})
  set(trees ${QUORRAL_LAYER_TREES})
  foreach(dir IN LISTS layer_DIRS)
    file(GLOB dirSources CONFIGURE_DEPENDS ${src}/${dir}/*.cpp)
    list(REMOVE_ITEM dirSources ${QUORRAL_PROGRAM_SOURCES})
    file(GLOB dirFiles CONFIGURE_DEPENDS ${src}/${dir}/*.h ${src}/${dir}/*.cpp)
    list(APPEND sources ${dirSources})
    list(APPEND files ${dirFiles})
    list(APPEND owners "${dir}=${name}")
  endforeach()
  foreach(unit IN LISTS layer_FILES)
    file(GLOB unitFiles CONFIGURE_DEPENDS ${src}/${unit}.h ${src}/${unit}.cpp)
    if(NOT unitFiles)
      message(FATAL_ERROR "Layer ${name}: no unit src/${unit}")
    endif()
    list(APPEND files ${unitFiles})
    if(EXISTS ${src}/${unit}.cpp)
      list(APPEND sources ${src}/${unit}.cpp)
    endif()
    list(APPEND owners "${unit}=${name}")
  endforeach()
  foreach(tree IN LISTS layer_TREES)
    set(treeDir ${CMAKE_SOURCE_DIR}/${tree})
    file(GLOB_RECURSE treeSources CONFIGURE_DEPENDS ${treeDir}/*.cpp)
    file(GLOB_RECURSE treeFiles CONFIGURE_DEPENDS ${treeDir}/*.h ${treeDir}/*.cpp)
    list(APPEND sources ${treeSources})
    list(APPEND files ${treeFiles})
    list(APPEND trees "${treeDir}=${name}")
  endforeach()
  # What a layer may include: itself and everything its layers may.
  set(reach ${name})
  foreach(used IN LISTS layer_USES)
    if(NOT used IN_LIST QUORRAL_LAYERS)
      message(FATAL_ERROR "Layer ${name} uses ${used}, which is not declared below it")
    endif()
    list(APPEND reach ${QUORRAL_LAYER_REACH_${used}})
  endforeach()
  list(REMOVE_DUPLICATES reach)

  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DTABLE=${QUORRAL_LAYER_TABLE} -DSOURCE=${src} -P ${QUORRAL_LAYER_CHECK}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${QUORRAL_LAYER_TABLE} ${QUORRAL_LAYER_CHECK}
    COMMENT "Checking the includes of layer ${name}" VERBATIM)
  add_library(quorral_${name} STATIC ${sources} ${stamp})
  foreach(used IN LISTS layer_USES)
    target_link_libraries(quorral_${name} PUBLIC quorral_${used})
  endforeach()
  foreach(tree IN LISTS layer_TREES)
    target_include_directories(quorral_${name} PUBLIC ${CMAKE_SOURCE_DIR}/${tree})
  endforeach()

  set(QUORRAL_LAYER_REACH_${name} ${reach} PARENT_SCOPE)
  set(QUORRAL_LAYER_FILES_${name} ${files} PARENT_SCOPE)
  set(QUORRAL_LAYER_SOURCES ${QUORRAL_LAYER_SOURCES} ${sources} PARENT_SCOPE)
  set(QUORRAL_LAYER_OWNERS ${owners} PARENT_SCOPE)
  set(QUORRAL_LAYER_TREES ${trees} PARENT_SCOPE)
  set(QUORRAL_LAYERS ${QUORRAL_LAYERS} ${name} PARENT_SCOPE)
endfunction()

# Writes the table and makes sure that every unit of src/ (but the
# programs' own mains) belongs to a layer, so none is left out of the check.
function(quorral_layers_done)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
  foreach(source IN LISTS all)
    if(NOT source IN_LIST QUORRAL_LAYER_SOURCES AND NOT source IN_LIST QUORRAL_PROGRAM_SOURCES)
      message(FATAL_ERROR "${source} belongs to no layer (cmake/layers.cmake)")
    endif()
  endforeach()
  set(table "set(QUORRAL_LAYER_OWNERS [[${QUORRAL_LAYER_OWNERS}]])\n")
  string(APPEND table "set(QUORRAL_LAYER_TREES [[${QUORRAL_LAYER_TREES}]])\n")
  foreach(layer IN LISTS QUORRAL_LAYERS)
    string(APPEND table "set(QUORRAL_LAYER_REACH_${layer} [[${QUORRAL_LAYER_REACH_${layer}}]])\n")
    string(APPEND table "set(QUORRAL_LAYER_FILES_${layer} [[${QUORRAL_LAYER_FILES_${layer}}]])\n")
  endforeach()
  # Written only when it changes, so that a new configure checks nothing again.
  file(CONFIGURE OUTPUT ${QUORRAL_LAYER_TABLE} CONTENT "${table}" @ONLY)
endfunction()
