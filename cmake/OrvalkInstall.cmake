# Install rules: headers, static libraries, the CMake package, pkg-config
# files and the debugger script.
#
#   <prefix>/include/orvalk/        orvalk.h os_rec.h os_point.h os_cpu.h os_sim.h
#                                   os_explore.h pc.h flash.h flash_sim.h
#                                   flash_file.h fdwait.h
#   <prefix>/<libdir>/              liborvalk_*.a (libdir: lib, lib32 for i386)
#   <prefix>/lib/cmake/Orvalk/      OrvalkConfig.cmake, its version file, targets
#                                   (i386: lib/cmake/Orvalk-i386/)
#   <prefix>/<libdir>/pkgconfig/    orvalk.pc, orvalk-sim.pc, orvalk-default-hooks.pc
#   <prefix>/share/orvalk/gdb/      orvalk.gdb, orvalk.py, trace2svg.py
#   <prefix>/share/orvalk/template/ the application template (examples/template)
include(CMakePackageConfigHelpers)

# Where find_package looks. An i386 package cannot sit in lib32/cmake: CMake
# on Debian never searches lib32 (nor an architecture folder for -m32). It
# goes to lib/cmake/Orvalk-i386 instead, a folder that find_package searches
# for every consumer ("<name>*"); of the two packages in one prefix, each
# consumer accepts the one of its own pointer size (the version file).
if(ORVALK_TARGET_NAME STREQUAL "i386")
  set(ORVALK_CMAKE_DIR lib/cmake/Orvalk-i386)
else()
  set(ORVALK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvalk)
endif()
get_property(orvalk_libraries GLOBAL PROPERTY ORVALK_LIBRARIES)

install(TARGETS ${orvalk_libraries} EXPORT OrvalkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvalk)
install(EXPORT OrvalkTargets NAMESPACE Orvalk:: DESTINATION ${ORVALK_CMAKE_DIR})

configure_package_config_file(cmake/install/OrvalkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvalkConfig.cmake
  INSTALL_DESTINATION ${ORVALK_CMAKE_DIR})
# SameMajorVersion: 2.84 satisfies a request for any 2.x up to 2.84. The file
# also records the pointer size of this build and declares the package
# unsuitable for a consumer whose pointer size differs: a 32-bit consumer
# passes over lib/cmake/Orvalk and takes lib/cmake/Orvalk-i386, a 64-bit one
# the other way round.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvalkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvalkConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvalkConfigVersion.cmake
        DESTINATION ${ORVALK_CMAKE_DIR})

# pkg-config, for builds without CMake. The kernel comes before the port on
# the link line: the port is then taken for the kernel's calls into it.
set(ORVALK_PC_CFLAGS "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVALK_PC_CFLAGS "-m32")
endif()
# The files name their prefix relative to their own folder, so that an
# install moved with `cmake --install --prefix` stays right.
file(RELATIVE_PATH ORVALK_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ORVALK_PC_PREFIX "${ORVALK_PC_PREFIX}")
# orvalk-default-hooks goes after a port on the command line
# (pkg-config --libs orvalk orvalk-default-hooks): its archive is then read
# after the kernel, whose calls to the hooks it answers.
foreach(pc orvalk orvalk-sim orvalk-default-hooks)
  if(pc STREQUAL "orvalk" AND NOT ORVALK_BUILD_PORT)
    continue()
  endif()
  configure_file(cmake/install/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES gdb/orvalk.gdb gdb/orvalk.py DESTINATION ${CMAKE_INSTALL_DATADIR}/orvalk/gdb)
# The timeline converter of recorded runs, beside them (README: Recording).
install(PROGRAMS tools/trace2svg.py DESTINATION ${CMAKE_INSTALL_DATADIR}/orvalk/gdb)
install(DIRECTORY examples/template/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvalk/template)
