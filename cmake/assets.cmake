# Copies the asset folder beside the executable and writes the generated
# files of the installation: the build parameters and the commit text.
file(GLOB_RECURSE QUORRAL_ASSET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/*)

execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE QUORRAL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)

if(QUORRAL_ALWAYS_TOKEN)
  set(QUORRAL_ALWAYS_TOKEN_JSON true)
else()
  set(QUORRAL_ALWAYS_TOKEN_JSON false)
endif()
set(QUORRAL_BUILDPARAMS_TEXT "{\n    \"runFlask\": true,\n    \"alwaysToken\": ${QUORRAL_ALWAYS_TOKEN_JSON},\n    \"system\": \"linux\",\n    \"architecture\": \"${QUORRAL_ARCHITECTURE}\"\n}")
file(GENERATE OUTPUT ${QUORRAL_ASSET_OUT}/buildparams.json CONTENT "${QUORRAL_BUILDPARAMS_TEXT}")
if(QUORRAL_COMMIT)
  file(GENERATE OUTPUT ${QUORRAL_ASSET_OUT}/commitID CONTENT "${QUORRAL_COMMIT}")
endif()

set(QUORRAL_ASSET_STAMP ${CMAKE_BINARY_DIR}/assets.stamp)
add_custom_command(OUTPUT ${QUORRAL_ASSET_STAMP}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/assets ${QUORRAL_ASSET_OUT}
  COMMAND ${CMAKE_COMMAND} -E touch ${QUORRAL_ASSET_STAMP}
  DEPENDS ${QUORRAL_ASSET_FILES}
  COMMENT "Copying the asset folder")
add_custom_target(quorral_assets DEPENDS ${QUORRAL_ASSET_STAMP})
