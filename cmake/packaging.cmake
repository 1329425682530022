# The installed tree and the release artefacts: `cmake --build <dir> --target package` makes
#   kiv-desk-agent-<version>-Linux.tar.gz  the per-user tree (bin/kiv-desk-agent, lib/kiv-desk-agent/), which the
#                                          updater can replace in place;
#   kiv-desk-agent_<version>_amd64.deb     the same tree under /usr, for Debian's package manager.
include(GNUInstallDirs)
install(TARGETS kiv-desk-agent RUNTIME DESTINATION bin)
# The resource folder: the program's companions (the messaging host) go here.
install(DIRECTORY DESTINATION lib/kiv-desk-agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION lib/kiv-desk-agent)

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
  "libgtk-3-0, libwebkit2gtk-4.1-0, libgstreamer1.0-0, libgstreamer-plugins-base1.0-0, libgstreamer-plugins-bad1.0-0, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, libopenh264-7, libopus0, libcurl4, libssl3, libbrotli1, libspdlog1.10, libfmt9, libdbus-1-3, libx11-6, libxcb1, libxcb-randr0, libxcb-xfixes0, libxcb-xtest0, libxcb-shm0, libyuv0, tar")
# The tarball is relative to the folder it is unpacked in; the package installs into /usr.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_generators.cmake)
include(CPack)
