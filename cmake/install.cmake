# `cmake --install <build> --prefix <folder>` lays out an installation: the
# gateway and its restart helper, the asset folder beside them, and under
# system/ the service unit with its drop-in for a service user with sudo,
# the device rule and the rule that lets the service's user restart its unit.
# Nothing of a run (settings, password, history, logs, downloads,
# certificates) is installed, and installing over an installation leaves
# those alone; the installation's own settings file (installation.json) is
# written only where there is none yet.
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
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/sudo.conf DESTINATION system/systemd COMPONENT system)

install(CODE "set(QUORRAL_INSTALL_SOURCE \"${CMAKE_SOURCE_DIR}\")\nset(QUORRAL_INSTALL_WORK \"${CMAKE_BINARY_DIR}/install-work\")" ALL_COMPONENTS)
# file(INSTALL) puts DESTDIR before its destination itself (a staged install
# lays out the same tree under DESTDIR) and lists what it installs in
# install_manifest.txt by its place on the box (without DESTDIR); only the
# checks of what lies there already name DESTDIR.
# The installation's settings (default password, outside services) are the
# administrator's once installed: a file already there is kept, and still
# listed, since it belongs to the installation.
install(CODE [[
  get_filename_component(folder "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  if(EXISTS "$ENV{DESTDIR}${folder}/installation.json")
    message(STATUS "Kept: $ENV{DESTDIR}${folder}/installation.json")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${folder}/installation.json")
  else()
    file(INSTALL "${QUORRAL_INSTALL_SOURCE}/assets/installation.json" DESTINATION "${folder}")
  endif()
]])
# The service unit names the installation's folder: written into the build
# folder for that folder, then installed like every other file.
install(CODE [[
  get_filename_component(folder "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  # systemd would read blanks, quotes, "%" or "\" in the folder as something else.
  if(NOT folder MATCHES "^/[A-Za-z0-9_./+-]*$")
    message(FATAL_ERROR "The service unit cannot name the folder \"${folder}\": "
                        "install into a folder whose path has no blanks, quotes, %, $ or \\")
  endif()
  set(QUORRAL_UNIT_FOLDER "${folder}")
  file(READ "${QUORRAL_INSTALL_SOURCE}/packaging/systemd/quorral.service.in" unit)
  string(CONFIGURE "${unit}" unit @ONLY)
  # One work folder per target, so that installs into other folders at the
  # same time never take each other's unit.
  string(MD5 target "$ENV{DESTDIR}${folder}")
  file(WRITE "${QUORRAL_INSTALL_WORK}/${target}/quorral.service" "${unit}")
  file(INSTALL "${QUORRAL_INSTALL_WORK}/${target}/quorral.service" DESTINATION "${folder}/system/systemd")
  file(REMOVE_RECURSE "${QUORRAL_INSTALL_WORK}/${target}")
]] COMPONENT system)
