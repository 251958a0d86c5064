# `cmake --install <build> --prefix <folder>` lays out an installation: the
# gateway and its restart helper, the asset folder beside them, and under
# system/ the service unit, the device rule and the rule that lets the
# service's user restart its unit. Nothing of a run (settings, password,
# history, logs, downloads, certificates) is installed, and installing over
# an installation leaves those alone; the installation's own settings file
# (installation.json) is written only where there is none yet.
install(TARGETS quorral quorral_restart RUNTIME DESTINATION .)
# The asset folder's entries one by one: copying the folder itself would
# reset the installation folder's permissions, which an administrator sets.
file(GLOB QUORRAL_ASSET_ENTRIES LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/*)
foreach(entry IN LISTS QUORRAL_ASSET_ENTRIES)
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry})
    install(DIRECTORY ${entry} DESTINATION .)
  elseif(NOT name STREQUAL "installation.json" AND NOT name STREQUAL "pelloraIdentification.txt")
    install(FILES ${entry} DESTINATION .)
  endif()
endforeach()
install(FILES ${QUORRAL_ASSET_OUT}/buildparams.json DESTINATION .)
install(FILES ${QUORRAL_ASSET_OUT}/commitID DESTINATION . OPTIONAL)
# The files for /etc are the component "system" (`--component system`).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/60-quorral.rules DESTINATION system/udev COMPONENT system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/polkit/60-quorral.rules DESTINATION system/polkit COMPONENT system)

install(CODE "set(QUORRAL_INSTALL_SOURCE \"${CMAKE_SOURCE_DIR}\")" ALL_COMPONENTS)
# The installation's settings (default password, outside services) are the
# administrator's once installed.
install(CODE [[
  get_filename_component(folder "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  if(EXISTS "$ENV{DESTDIR}${folder}/installation.json")
    message(STATUS "Kept: $ENV{DESTDIR}${folder}/installation.json")
  else()
    file(INSTALL "${QUORRAL_INSTALL_SOURCE}/assets/installation.json" DESTINATION "$ENV{DESTDIR}${folder}")
  endif()
]])
# The service unit names the installation's folder.
install(CODE [[
  get_filename_component(folder "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(target "$ENV{DESTDIR}${folder}")
  # systemd would read blanks, quotes, "%" or "\" in the folder as something else.
  if(NOT folder MATCHES "^/[A-Za-z0-9_./+-]*$")
    message(FATAL_ERROR "The service unit cannot name the folder \"${folder}\": "
                        "install into a folder whose path has no blanks, quotes, %, $ or \\")
  endif()
  set(QUORRAL_UNIT_FOLDER "${folder}")
  file(READ "${QUORRAL_INSTALL_SOURCE}/packaging/systemd/quorral.service.in" unit)
  string(CONFIGURE "${unit}" unit @ONLY)
  message(STATUS "Installing: ${target}/system/systemd/quorral.service")
  file(MAKE_DIRECTORY "${target}/system/systemd")
  file(WRITE "${target}/system/systemd/quorral.service" "${unit}")
]] COMPONENT system)
