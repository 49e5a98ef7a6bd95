# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` makes of it:
#   bin/vpc                          the virtual PC (finds the rest relative to itself)
#   bin/hostbridge-serve             the host file server on a serial line
#   share/hostbridge/dos/            BRIDGE.COM, HOSTDISK.COM, ANNEX.COM
#   share/hostbridge/hostbridge.img  a 1.44 MB FAT12 floppy with the three and README.TXT
#   lib/hostbridge/                  the native modules for vpc --native
#   lib/libhostfs.a, include/hostbridge/host/, lib/cmake/hostfs/, lib/pkgconfig/hostfs.pc
#   share/man/man1/vpc.1.gz, share/man/man1/hostbridge-serve.1.gz
set(dos_programs ${DOS_OUTPUT_DIR}/BRIDGE.COM ${DOS_OUTPUT_DIR}/HOSTDISK.COM ${DOS_OUTPUT_DIR}/ANNEX.COM)

install(TARGETS vpc hostbridge-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${dos_programs} DESTINATION ${HOSTBRIDGE_INSTALL_DOS_DIR})
install(TARGETS bridge_module hostdisk_module LIBRARY DESTINATION ${HOSTBRIDGE_INSTALL_NATIVE_DIR})

# The floppy image, for any PC emulator's DOS.
find_program(MFORMAT mformat REQUIRED)
find_program(MCOPY mcopy REQUIRED)
set(floppy ${CMAKE_BINARY_DIR}/hostbridge.img)
add_custom_command(OUTPUT ${floppy}
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${floppy} -DMFORMAT=${MFORMAT} -DMCOPY=${MCOPY}
          -DREADME=${PROJECT_SOURCE_DIR}/cmake/floppy-readme.txt "-DFILES=${dos_programs}"
          -P ${PROJECT_SOURCE_DIR}/cmake/floppy.cmake
  DEPENDS ${dos_programs} ${PROJECT_SOURCE_DIR}/cmake/floppy-readme.txt ${PROJECT_SOURCE_DIR}/cmake/floppy.cmake
          bridge_com hostdisk_com annex_com
  COMMENT "floppy image hostbridge.img"
  VERBATIM)
add_custom_target(floppy_image ALL DEPENDS ${floppy})
install(FILES ${floppy} DESTINATION ${CMAKE_INSTALL_DATADIR}/hostbridge)

# The man pages, compressed as Debian keeps them.
set(man_pages)
foreach(page vpc/vpc.1 serve/hostbridge-serve.1)
  get_filename_component(name ${page} NAME)
  configure_file(${PROJECT_SOURCE_DIR}/${page} ${CMAKE_BINARY_DIR}/${name} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}.gz
    COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/${name}
    DEPENDS ${CMAKE_BINARY_DIR}/${name}
    COMMENT "man page ${name}.gz"
    VERBATIM)
  list(APPEND man_pages ${CMAKE_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(man_page ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The host file server library for emulators: headers, CMake package (find_package(hostfs), target
# hostfs::hostfs) and pkg-config file. Both find the prefix from where they are installed.
install(TARGETS hostfs ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/file_server.h ${PROJECT_SOURCE_DIR}/host/hostfs.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hostbridge/host)
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/hostfs)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH cmake_to_lib ${CMAKE_INSTALL_FULL_LIBDIR}/cmake/hostfs ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH cmake_to_include ${CMAKE_INSTALL_FULL_LIBDIR}/cmake/hostfs ${CMAKE_INSTALL_FULL_INCLUDEDIR}/hostbridge)
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH pc_to_lib ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH pc_to_include ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_FULL_INCLUDEDIR}/hostbridge)
configure_file(${PROJECT_SOURCE_DIR}/cmake/hostfsConfig.cmake.in ${CMAKE_BINARY_DIR}/hostfsConfig.cmake @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/hostfs.pc.in ${CMAKE_BINARY_DIR}/hostfs.pc @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/hostfsConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/hostfsConfig.cmake ${CMAKE_BINARY_DIR}/hostfsConfigVersion.cmake
  DESTINATION ${cmake_dir})
install(FILES ${CMAKE_BINARY_DIR}/hostfs.pc DESTINATION ${pkgconfig_dir})

# cpack -G DEB: one package; its Depends come from the shared libraries the binaries use.
set(CPACK_PACKAGE_NAME hostbridge)
set(CPACK_PACKAGE_CONTACT "hostbridge developers" CACHE STRING "The Maintainer field of the package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS network redirector for PC emulators, with a virtual PC")
set(CPACK_PACKAGE_DESCRIPTION "BRIDGE.COM and HOSTDISK.COM give a DOS guest its host's files as \
network drives through a shared memory window and a doorbell port, or over a serial line. The \
package holds the DOS programs (also on a floppy image), vpc, a small virtual PC that runs them \
over a host directory, hostbridge-serve, which serves a host directory over a serial line (a \
socket, a pty or a real port) to emulators and real PCs, and hostfs, the host file server \
library that answers the window, for embedding in emulators.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
