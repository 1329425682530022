# The installed tree and the release artefacts: `cmake --build <dir> --target package` makes
#   kiv-desk-agent-<version>-Linux.tar.gz  the per-user tree (bin/kiv-desk-agent, lib/kiv-desk-agent/), which the
#                                          updater can replace in place;
#   kiv-desk-agent_<version>_amd64.deb     the same tree under /usr, for Debian's package manager.
# Two install components, both in every install and package: "program" (bin/kiv-desk-agent) and "resources"
# (lib/kiv-desk-agent/), so that the self-update test can install and pack the resources with a program of its own
# (tests/updater/CMakeLists.txt).
include(GNUInstallDirs)
install(TARGETS kiv-desk-agent RUNTIME DESTINATION bin COMPONENT program)
# The resource folder: the program's companions (the messaging host) go here.
install(DIRECTORY DESTINATION lib/kiv-desk-agent COMPONENT resources)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION lib/kiv-desk-agent COMPONENT resources)
# The messaging host in lib/kiv-desk-agent/wa-host: its script, its locked npm packages (scripts/install-deps.sh
# runs `npm ci` in wa-host/) and a copy of the Node.js runtime that the build found, as "node" beside the script;
# the program runs no other Node.js.
find_program(KIV_NODE node REQUIRED)
get_filename_component(kiv_node_runtime ${KIV_NODE} REALPATH)
set(kiv_wa_host ${CMAKE_SOURCE_DIR}/wa-host)
if(NOT EXISTS ${kiv_wa_host}/node_modules/@whiskeysockets/baileys/package.json)
  message(WARNING "wa-host/node_modules is missing: run scripts/install-deps.sh before installing")
endif()
install(FILES ${kiv_wa_host}/host.mjs ${kiv_wa_host}/package.json ${kiv_wa_host}/package-lock.json
  DESTINATION lib/kiv-desk-agent/wa-host COMPONENT resources)
install(DIRECTORY ${kiv_wa_host}/node_modules DESTINATION lib/kiv-desk-agent/wa-host USE_SOURCE_PERMISSIONS
  COMPONENT resources PATTERN ".bin" EXCLUDE)
install(PROGRAMS ${kiv_node_runtime} DESTINATION lib/kiv-desk-agent/wa-host RENAME node COMPONENT resources)

set(CPACK_PACKAGE_NAME kiv-desk-agent)
set(CPACK_PACKAGE_VENDOR "Tadel Labs")
set(CPACK_PACKAGE_CONTACT "Tadel Labs")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kiv Connect remote-support agent")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "kiv-desk-agent-${PROJECT_VERSION}-Linux")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime packages, by name (Debian 12).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgtk-3-0, libwebkit2gtk-4.1-0, libgstreamer1.0-0, libgstreamer-plugins-base1.0-0, libgstreamer-plugins-bad1.0-0, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, libopenh264-7, libopus0, libcurl4, libssl3, libbrotli1, libicu72, libspdlog1.10, libfmt9, libdbus-1-3, libx11-6, libxcb1, libxcb-randr0, libxcb-xfixes0, libxcb-xtest0, libxcb-shm0, libyuv0, tar")
# The tarball is relative to the folder it is unpacked in; the package installs into /usr.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_generators.cmake)
include(CPack)
