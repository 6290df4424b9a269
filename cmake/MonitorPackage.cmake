# SPDX-License-Identifier: MIT
# MonitorPackage.cmake -- install rules: the static library (and with
# BUILD_SHARED_LIBS=ON the shared one), the public header and its machinery
# header, the test driver (monitor-testdrv) and the console client where
# they are built, the licence, a CMake package (find_package(monitor) giving
# monitor::monitor, and monitor::monitor_shared where the shared library was
# built) and a pkg-config file (monitor.pc; where both libraries are
# installed, -lmonitor links the shared one, as the linker prefers it).
include(CMakePackageConfigHelpers)

set(MONITOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/monitor)
set(MONITOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS ${MONITOR_LIBRARIES} EXPORT monitor-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES monitor/include/monitor/dbg.h monitor/include/monitor/dbg_sites.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/monitor)
foreach(program testdrv monitor-console)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ===== CMake package =====

install(EXPORT monitor-targets NAMESPACE monitor::
        FILE monitorTargets.cmake DESTINATION ${MONITOR_CMAKE_DIR})
# The frame-pointer options as the package's users get them, for a user who
# asks for them where the package was built without (monitorConfig.cmake).
set(MONITOR_FRAME_OPTIONS_TEXT "")
foreach(flag IN LISTS MONITOR_FRAME_FLAGS)
  string(APPEND MONITOR_FRAME_OPTIONS_TEXT " \"$<$<COMPILE_LANGUAGE:C,CXX>:${flag}>\"")
endforeach()
configure_package_config_file(cmake/monitorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/monitorConfig.cmake INSTALL_DESTINATION ${MONITOR_CMAKE_DIR})

# The versions whose interface this one keeps whole: a request for any of
# them, up to this version, is met.  Before 1.0 a new minor version may
# change the interface; 0.2 only added to 0.1's, so it meets a request for
# 0.1 as well.  A version that changes the interface moves
# MONITOR_COMPATIBLE_SINCE up to itself.
set(MONITOR_COMPATIBLE_SINCE 0.1.0)
configure_file(cmake/monitorConfigVersion.cmake.in
  ${PROJECT_BINARY_DIR}/monitorConfigVersion.cmake @ONLY)

install(FILES ${PROJECT_BINARY_DIR}/monitorConfig.cmake
              ${PROJECT_BINARY_DIR}/monitorConfigVersion.cmake
        DESTINATION ${MONITOR_CMAKE_DIR})

# ===== pkg-config =====

function(monitor_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
monitor_pc_dir(MONITOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
monitor_pc_dir(MONITOR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
if(MONITOR_FRAME_POINTERS)
  list(JOIN MONITOR_FRAME_FLAGS " " MONITOR_PC_CFLAGS)
else()
  set(MONITOR_PC_CFLAGS "-DMONITOR_NO_FRAME_POINTERS")
endif()
if(NOT MONITOR_MAX_LEVEL STREQUAL "")
  string(APPEND MONITOR_PC_CFLAGS " -DMONITOR_MAX_LEVEL=${MONITOR_MAX_LEVEL}")
endif()

# The library calls only the C library (it is built without exceptions and
# RTTI, and uses no part of the C++ library that needs its runtime; libdw,
# libedit and libsystemd are opened with dlopen when needed), so a C program links it with
# -lmonitor alone, and -ldl where dlopen is not in the C library.
set(MONITOR_PC_LIBS "")
foreach(dl IN LISTS MONITOR_DL_LIBS)
  string(APPEND MONITOR_PC_LIBS " -l${dl}")
endforeach()
if(MONITOR_SANITIZE)
  set(MONITOR_PC_LIBS "${MONITOR_PC_LIBS} -fsanitize=address,undefined")
endif()

# The prefix is written at install time, so that `cmake --install --prefix`
# gets a .pc file that names the prefix it was installed into.
set(MONITOR_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(cmake/monitor.pc.in ${PROJECT_BINARY_DIR}/monitor.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/monitor.pc.in\"
                             \"${PROJECT_BINARY_DIR}/monitor.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/monitor.pc DESTINATION ${MONITOR_PKGCONFIG_DIR})

# ===== Debian package (cpack -G DEB) =====
# One package with what `cmake --install` installs under /usr: the library,
# the headers, the CMake and pkg-config files, monitor-console with its
# completion, the test driver, the man pages and the licence.  The optional
# libraries are suggested only: the monitor opens them where they are.
set(CPACK_PACKAGE_NAME monitor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the monitor authors")
set(CPACK_PACKAGE_CONTACT "the monitor authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "interactive debug monitor linked into C and C++ programs")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libdw1, libedit2, libsystemd0")
set(CPACK_GENERATOR DEB)
include(CPack)
