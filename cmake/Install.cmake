# Installation: the programs, the udev rule, the man page and the bash completion (the last three
# made at build time from the program's own tables), and Debian packages of the same.
include(GNUInstallDirs)

add_executable(zentool-install-files ${CMAKE_SOURCE_DIR}/app/InstallFilesMain.cpp)
target_link_libraries(zentool-install-files PRIVATE zentool_core)

set(ZENTOOL_INSTALL_FILES_DIR ${CMAKE_BINARY_DIR}/install-files)
set(ZENTOOL_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "udev rules directory, under the install prefix")
set(install_files)
foreach(pair "man;zentool.1" "bash-completion;zentool.bash" "udev;70-zentool.rules")
  list(GET pair 0 kind)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${ZENTOOL_INSTALL_FILES_DIR}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZENTOOL_INSTALL_FILES_DIR}
    COMMAND zentool-install-files ${kind} ${ZENTOOL_INSTALL_FILES_DIR}/${name}
    DEPENDS zentool-install-files
    COMMENT "Making ${name}")
  list(APPEND install_files ${ZENTOOL_INSTALL_FILES_DIR}/${name})
endforeach()
add_custom_target(zentool-install-data ALL DEPENDS ${install_files})

install(TARGETS zentool zentool-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zentool)
install(FILES ${ZENTOOL_INSTALL_FILES_DIR}/zentool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zentool)
install(FILES ${ZENTOOL_INSTALL_FILES_DIR}/zentool.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zentool COMPONENT zentool)
install(FILES ${ZENTOOL_INSTALL_FILES_DIR}/70-zentool.rules DESTINATION ${ZENTOOL_UDEV_RULES_DIR} COMPONENT zentool)
set(components zentool)
if(TARGET zentool-vdev)
  install(TARGETS zentool-vdev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vdev)
  list(APPEND components vdev)
endif()
# The labgrid module, installed by integrations/CMakeLists.txt.
list(APPEND components labgrid)

# One Debian package per component: zentool (with zentool-pack and the files above), zentool-vdev and
# python3-zentool-labgrid.
file(STRINGS ${CMAKE_SOURCE_DIR}/app/Dispatcher.hpp version_line REGEX "kProgramVersion = \"v[0-9.]+\"")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" ZENTOOL_VERSION "${version_line}")
set(CPACK_PACKAGE_NAME zentool)
set(CPACK_PACKAGE_VERSION ${ZENTOOL_VERSION})
set(CPACK_PACKAGE_CONTACT "zentool maintainers <maintainers@zentool.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash and service devices over USB")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ZENTOOL_PACKAGE_NAME zentool)
set(CPACK_DEBIAN_ZENTOOL_PACKAGE_DEPENDS "libusb-1.0-0")
set(CPACK_DEBIAN_ZENTOOL_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_ZENTOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_ZENTOOL_DESCRIPTION "flash and service devices over USB\n zentool, zentool-pack, the udev rule, the man page and the bash completion.")
set(CPACK_DEBIAN_VDEV_PACKAGE_NAME zentool-vdev)
# zentool-vdev serves its boards through the umockdev preload library.
set(CPACK_DEBIAN_VDEV_PACKAGE_DEPENDS "umockdev, libumockdev0")
set(CPACK_DEBIAN_VDEV_PACKAGE_RECOMMENDS zentool)
set(CPACK_DEBIAN_LABGRID_PACKAGE_NAME python3-zentool-labgrid)
set(CPACK_DEBIAN_LABGRID_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_LABGRID_PACKAGE_DEPENDS "python3-labgrid, zentool")
set(CPACK_COMPONENT_LABGRID_DESCRIPTION "zentool in labgrid\n The labgrid resources ZentoolUSBLoader and NetworkZentoolUSBLoader and the driver ZentoolDriver.")
set(CPACK_COMPONENT_VDEV_DESCRIPTION "virtual boards for zentool\n Serves virtual boards to unmodified libusb programs through umockdev.")
include(CPack)
