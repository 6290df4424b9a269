# SPDX-License-Identifier: MIT
# install_test.cmake -- the monitor as its users get it: built and installed
# from the source tree into a fresh prefix, then used from outside by a C++
# host through find_package, a C host through pkg-config and the C compiler
# alone, and a C++ host that pulls the source tree in with add_subdirectory.
#
# cmake -DSTEP=<step> -DSOURCE_DIR=... -DWORK_DIR=... -DC_COMPILER=...
#       -DCXX_COMPILER=... -DGENERATOR=... -DPKG_CONFIG=... -DNM=...
#       -DVERSION=... -P install_test.cmake
#
# Steps: install (the fixture every other step but subdir needs), files,
# cmake_host, pkgconfig_host, format, version, subdir.  With -DSHARED=ON the
# install, files, cmake_host and pkgconfig_host steps check the build with
# BUILD_SHARED_LIBS=ON instead (its own prefix): libmonitor.so beside
# libmonitor.a, and hosts that link the shared one.

cmake_minimum_required(VERSION 3.16)
set(HERE ${CMAKE_CURRENT_LIST_DIR})
# SHARED=ON: the build with BUILD_SHARED_LIBS=ON, in a prefix of its own.
if(SHARED)
  set(PREFIX ${WORK_DIR}/prefix-shared)
  set(BUILD_TAG "-shared")
else()
  set(PREFIX ${WORK_DIR}/prefix)
  set(BUILD_TAG "")
endif()
cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
# The builds run beside the other tests: a few jobs each, not every core.
if(JOBS GREATER 4)
  set(JOBS 4)
endif()

# Runs a command; a failure ends the test with the command's own output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "${what} failed (${rc}):\n${cmd}\n${out}")
  endif()
endfunction()

# Configures and builds a CMake project in a fresh build folder.
function(build_project what src bin)
  file(REMOVE_RECURSE ${bin})
  run("${what}: configure" ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN})
  run("${what}: build" ${CMAKE_COMMAND} --build ${bin} -j ${JOBS})
endfunction()

# Runs a host with the operator's script host.in and compares its whole
# output with host.out.  The host prints the address of its variable itself,
# in the monitor's address format; that address, taken from the run, stands
# in for @ADDR@ (and zeros of its width for @NULL@).
function(check_transcript host)
  execute_process(COMMAND ${host} INPUT_FILE ${HERE}/host.in
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${host} exited with ${rc}:\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "&total = ([0-9A-F]+)\n$")
    message(FATAL_ERROR "${host}: no address in its last line:\n${out}")
  endif()
  set(addr ${CMAKE_MATCH_1})
  string(REGEX REPLACE "." "0" null "${addr}")
  file(READ ${HERE}/host.out expected)
  string(REPLACE "@ADDR@" "${addr}" expected "${expected}")
  string(REPLACE "@NULL@" "${null}" expected "${expected}")
  string(REPLACE "@VERSION@" "${VERSION}" expected "${expected}")
  if(NOT out STREQUAL expected)
    file(WRITE ${host}.out "${out}")
    message(FATAL_ERROR "${host}: output differs from host.out (diff ${HERE}/host.out "
                        "${host}.out, with @ADDR@ = ${addr})\n--- got:\n${out}\n--- expected:\n"
                        "${expected}")
  endif()
endfunction()

function(pkg_config var)
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "no pkg-config found (scripts/deps.sh installs it)")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} monitor RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PKG_CONFIG} ${ARGN} monitor failed (${rc}):\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)

# The symbol names that `nm <option>` lists for the installed library.
function(nm_symbols var option)
  execute_process(COMMAND ${NM} ${option} ${PREFIX}/lib/libmonitor.a RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${option} failed (${rc}):\n${err}")
  endif()
  string(REGEX MATCHALL "[^ \n]+\n" lines "${out}")
  string(REPLACE "\n" "" names "${lines}")
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# ===== Steps =====

# A build of its own, configured for another prefix so that only the
# --prefix given at install time can make the installed files right.
function(step_install)
  file(REMOVE_RECURSE ${PREFIX})
  build_project("monitor" ${SOURCE_DIR} ${WORK_DIR}/build${BUILD_TAG} -DMONITOR_TESTS=OFF
                -DMONITOR_SANITIZE=OFF -DCMAKE_INSTALL_LIBDIR=lib
                -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/not-here -DBUILD_SHARED_LIBS=${SHARED})
  run("install" ${CMAKE_COMMAND} --install ${WORK_DIR}/build${BUILD_TAG} --prefix ${PREFIX})
endfunction()

# Exactly these files, a test driver that runs, and a library that needs
# nothing from the C++ runtime.
function(step_files)
  file(GLOB_RECURSE files RELATIVE ${PREFIX} ${PREFIX}/*)
  list(SORT files)
  # One per-configuration targets file, named after the build type.
  string(REGEX REPLACE "monitorTargets-[a-z]+[.]cmake" "monitorTargets-<config>.cmake"
         files "${files}")
  set(expected bin/monitor-console bin/monitor-testdrv include/monitor/dbg.h
      include/monitor/dbg_sites.h
      lib/cmake/monitor/monitorConfig.cmake lib/cmake/monitor/monitorConfigVersion.cmake
      lib/cmake/monitor/monitorTargets-<config>.cmake
      lib/cmake/monitor/monitorTargets.cmake lib/libmonitor.a lib/pkgconfig/monitor.pc
      share/bash-completion/completions/monitor-console share/doc/monitor/LICENSE share/man/man1/monitor-console.1 share/man/man3/dbg.3
      share/man/man7/monitor.7)
  if(SHARED)
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
    set(soversion ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
    if(NOT CMAKE_MATCH_1 EQUAL 0)
      set(soversion ${CMAKE_MATCH_1})
    endif()
    list(APPEND expected lib/libmonitor.so lib/libmonitor.so.${soversion}
         lib/libmonitor.so.${VERSION})
    list(SORT expected)
  endif()
  if(NOT files STREQUAL expected)
    message(FATAL_ERROR "installed:\n  ${files}\nexpected:\n  ${expected}")
  endif()

  execute_process(COMMAND ${PREFIX}/bin/monitor-testdrv INPUT_FILE ${HERE}/go.in
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "\nDBG>> Distance from s to t: 18\n")
    message(FATAL_ERROR "installed monitor-testdrv exited with ${rc} and wrote:\n${out}")
  endif()

  # Symbols the archive leaves undefined, less those one member gives another.
  nm_symbols(undefined -u)
  nm_symbols(defined --defined-only)
  set(foreign "")
  foreach(sym IN LISTS undefined)
    if(sym MATCHES "^(_Z|__cxa_|__gxx_|_Unwind_)" AND NOT sym IN_LIST defined)
      list(APPEND foreign ${sym})
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "libmonitor.a needs the C++ runtime for: ${foreign}")
  endif()
  if(SHARED)
    check_shared_library(${soversion})
  endif()
endfunction()

# The shared library: its soname, its dependencies (the C library only),
# and the calls of <monitor/dbg.h> as all that it exports.
function(check_shared_library soversion)
  execute_process(COMMAND ${READELF} -dW ${PREFIX}/lib/libmonitor.so.${VERSION}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed (${rc}):\n${err}")
  endif()
  if(NOT out MATCHES "Library soname: \\[libmonitor\\.so\\.${soversion}\\]")
    message(FATAL_ERROR "libmonitor.so has not the soname libmonitor.so.${soversion}:\n${out}")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${out}")
  foreach(lib IN LISTS needed)
    if(lib MATCHES "stdc\\+\\+|libgcc_s")
      message(FATAL_ERROR "libmonitor.so needs the C++ runtime: ${needed}")
    endif()
  endforeach()
  execute_process(COMMAND ${NM} -D --defined-only ${PREFIX}/lib/libmonitor.so.${VERSION}
                  OUTPUT_VARIABLE out)
  string(REGEX MATCHALL " [TDBRW] [^ \n]+" syms "${out}")
  string(REGEX REPLACE " [TDBRW] " "" syms "${syms}")
  list(SORT syms)
  # The calls of <monitor/dbg.h> and what its checkpoint macro reaches (and
  # its note of a host built without frame pointers).
  set(want dbg dbg_fault_report dbg_init dbg_out dbg_quit dbg_silence_key dbg_site_call_
      dbg_site_no_frame_pointers_ dbg_site_silent dbg_sites_attach dbg_sites_detach lcl_dmp
      stk_chk)
  if(NOT syms STREQUAL want)
    message(FATAL_ERROR "libmonitor.so exports ${syms}, expected ${want}")
  endif()
endfunction()

# The host links the shared library: the executable names it as needed.
function(check_links_shared host)
  execute_process(COMMAND ${READELF} -dW ${host} OUTPUT_VARIABLE out)
  if(NOT out MATCHES "Shared library: \\[libmonitor\\.so\\.")
    message(FATAL_ERROR "${host} does not link libmonitor.so:\n${out}")
  endif()
endfunction()

function(step_cmake_host)
  set(target monitor::monitor)
  if(SHARED)
    set(target monitor::monitor_shared)
  endif()
  build_project("C++ host" ${HERE}/host ${WORK_DIR}/cmake-host${BUILD_TAG} -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_PREFIX_PATH=${PREFIX} -DMONITOR_HOST_TARGET=${target})
  check_transcript(${WORK_DIR}/cmake-host${BUILD_TAG}/host_cxx)
  if(SHARED)
    check_links_shared(${WORK_DIR}/cmake-host${BUILD_TAG}/host_cxx)
  endif()
endfunction()

# MONITOR_DISABLE=ON: the same host, every checkpoint compiled out, links no
# library: none of the monitor's code is in it, and it runs to its end.
function(step_disabled_host)
  build_project("C++ host, monitor disabled" ${HERE}/host ${WORK_DIR}/cmake-host-disabled
                -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${PREFIX} -DMONITOR_DISABLE=ON)
  set(host ${WORK_DIR}/cmake-host-disabled/host_cxx)
  execute_process(COMMAND ${NM} ${host} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR syms MATCHES "[TtWw] (dbg_init|dbg_site_call_|dbg_sites_attach)\n")
    message(FATAL_ERROR "the disabled host holds the monitor's code:\n${syms}")
  endif()
  execute_process(COMMAND ${host} INPUT_FILE ${HERE}/host.in RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR out MATCHES "DBG>>")
    message(FATAL_ERROR "the disabled host exited with ${rc} or opened a prompt:\n${out}\n${err}")
  endif()
endfunction()

# The C compiler and pkg-config, nothing else: no CMake, no C++ runtime.
function(step_pkgconfig_host)
  pkg_config(version --modversion)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "monitor.pc says version ${version}, the project ${VERSION}")
  endif()
  pkg_config(cflags --cflags)
  pkg_config(libs --libs)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  file(MAKE_DIRECTORY ${WORK_DIR}/pkgconfig-host${BUILD_TAG})
  set(host ${WORK_DIR}/pkgconfig-host${BUILD_TAG}/host_c)
  set(rpath "")
  if(SHARED)  # -lmonitor finds libmonitor.so first; the run finds it by the rpath
    set(rpath -Wl,-rpath,${PREFIX}/lib)
  endif()
  run("C host" ${C_COMPILER} -O2 -Wall -Wextra -Werror ${cflags} ${HERE}/host/host.c ${libs}
      ${rpath} -o ${host})
  check_transcript(${host})
  # The README's warning, as it says: the static archive before the objects
  # gives them nothing, the objects first and then -lmonitor link.
  if(NOT SHARED)
    run("C host's object" ${C_COMPILER} -O2 ${cflags} -c ${HERE}/host/host.c -o ${host}.o)
    execute_process(COMMAND ${C_COMPILER} ${libs} ${host}.o -o ${host}-wrong-order
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0 OR NOT out MATCHES "undefined reference to .dbg")
      message(FATAL_ERROR "-lmonitor before the objects linked (${rc}):\n${out}")
    endif()
    run("C host, objects first" ${C_COMPILER} ${host}.o ${libs} -o ${host}-right-order)
  endif()
  if(SHARED)
    check_links_shared(${host})
  endif()
  # The library alone: libdw and libedit are opened at run time when needed,
  # so neither the flags nor the program name them.
  if(libs MATCHES "-l(dw|elf|edit)( |;|$)")
    message(FATAL_ERROR "pkg-config --libs monitor names an optional library: ${libs}")
  endif()
  execute_process(COMMAND ldd ${host} OUTPUT_VARIABLE needed ERROR_QUIET)
  if(needed MATCHES "lib(dw|elf|edit)[.-]")
    message(FATAL_ERROR "the host loads an optional library at start:\n${needed}")
  endif()
endfunction()

# dbg() keeps printf's format checking: case 0 of format_check.c compiles
# clean, every other case is refused with a format diagnostic, in C and C++.
function(step_format)
  pkg_config(cflags --cflags)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  file(STRINGS ${HERE}/format_check.c cases REGEX "^#elif CASE == ")
  list(LENGTH cases bad)
  foreach(lang c c++)
    set(compiler ${C_COMPILER})
    if(lang STREQUAL "c++")
      set(compiler ${CXX_COMPILER})
    endif()
    foreach(case RANGE ${bad})
      execute_process(COMMAND ${compiler} -x ${lang} -fsyntax-only -Wall -Wextra -Wformat
                              -Werror ${cflags} -DCASE=${case} ${HERE}/format_check.c
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(case EQUAL 0 AND NOT rc EQUAL 0)
        message(FATAL_ERROR "${lang}: the matching checkpoints do not compile clean:\n${out}")
      elseif(case GREATER 0 AND (rc EQUAL 0 OR NOT out MATCHES "Werror(=|,-W)format"))
        message(FATAL_ERROR "${lang}: case ${case} of format_check.c was not refused for "
                            "its format (exit ${rc}):\n${out}")
      endif()
    endforeach()
  endforeach()
endfunction()

# find_package(monitor <version>): any patch of this minor version, never
# another minor version before 1.0, never another major version.
function(step_version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ "${VERSION}")
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  math(EXPR next_major "${major} + 1")
  math(EXPR next_minor "${minor} + 1")
  math(EXPR next_patch "${patch} + 1")
  # From SINCE (the oldest version whose interface this one keeps) up to this
  # one: 0.2 meets a request for 0.1.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${SINCE}")
  set(since_mm ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
  set(accepted ${major}.${minor} ${VERSION} ${SINCE} ${since_mm})
  if(NOT CMAKE_VERSION VERSION_LESS 3.19)
    list(APPEND accepted "${major}.${minor}...<${major}.${next_minor}"
         "${since_mm}...<${major}.${next_minor}")
  endif()
  set(refused ${major}.${minor}.${next_patch} ${next_major}.0)
  if(major EQUAL 0)
    list(APPEND refused ${major}.${next_minor})
  endif()
  # The version before SINCE, where there is one.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${SINCE}")
  if(CMAKE_MATCH_2 GREATER 0)
    math(EXPR before "${CMAKE_MATCH_2} - 1")
    list(APPEND refused ${CMAKE_MATCH_1}.${before})
  endif()
  set(bin ${WORK_DIR}/version)
  file(REMOVE_RECURSE ${bin})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${HERE}/version -B ${bin} "-DACCEPTED=${accepted}"
                          "-DREFUSED=${refused}" -DCMAKE_PREFIX_PATH=${PREFIX}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "version probe failed (${rc}):\n${out}")
  endif()
  foreach(want IN LISTS accepted)
    string(FIND "${out}" "-- ${want}: 1\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "find_package(monitor ${want}) refused version ${VERSION}:\n${out}")
    endif()
  endforeach()
  foreach(want IN LISTS refused)
    string(FIND "${out}" "-- ${want}: 0\n" at)
    if(at LESS 0)
      message(FATAL_ERROR "find_package(monitor ${want}) accepted version ${VERSION}:\n${out}")
    endif()
  endforeach()
endfunction()

function(step_subdir)
  build_project("C++ host with add_subdirectory" ${HERE}/host ${WORK_DIR}/subdir-host
                -DCMAKE_BUILD_TYPE=Release -DMONITOR_SOURCE_DIR=${SOURCE_DIR})
  check_transcript(${WORK_DIR}/subdir-host/host_cxx)
endfunction()

# The package's switches, set before find_package: MONITOR_FRAME_POINTERS=OFF
# leaves the frame-pointer options out of the host's compile and makes STACK
# say so (BT still names main, by the call-frame information);
# MONITOR_MAX_LEVEL=2 compiles the level-5 checkpoint out.  Without
# them the options are there and STACK says nothing of it.
function(step_switches)
  foreach(variant plain switched)
    set(bin ${WORK_DIR}/switches-${variant})
    set(args -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${PREFIX})
    if(variant STREQUAL "switched")
      list(APPEND args -DMONITOR_FRAME_POINTERS=OFF -DMONITOR_MAX_LEVEL=2)
    endif()
    build_project("switches (${variant})" ${HERE}/switches ${bin} ${args})
    file(READ ${bin}/compile_commands.json commands)
    file(WRITE ${bin}/switches.in "STACK\nSITES\nBT\nLEVEL 9\nGO\n")
    execute_process(COMMAND ${bin}/switches_host INPUT_FILE ${bin}/switches.in
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "switches_host (${variant}) exited with ${rc}:\n${out}\n${err}")
    endif()
    if(variant STREQUAL "plain")
      if(NOT commands MATCHES "-fno-omit-frame-pointer" OR commands MATCHES "MONITOR_MAX_LEVEL"
         OR commands MATCHES "MONITOR_NO_FRAME_POINTERS")
        message(FATAL_ERROR "plain host compiled with:\n${commands}")
      endif()
      if(out MATCHES "without frame pointers" OR NOT out MATCHES "\nhigh high\n")
        message(FATAL_ERROR "plain host wrote:\n${out}")
      endif()
    else()
      if(commands MATCHES "-fno-omit-frame-pointer|-fno-optimize-sibling-calls" OR
         NOT commands MATCHES "-DMONITOR_MAX_LEVEL=2" OR
         NOT commands MATCHES "-DMONITOR_NO_FRAME_POINTERS")
        message(FATAL_ERROR "switched host compiled with:\n${commands}")
      endif()
      if(NOT out MATCHES "^\nDBG>> \nSTACK: built without frame pointers\n" OR
         out MATCHES "high" OR NOT out MATCHES " low 1\n" OR NOT out MATCHES "\nlow low\n" OR
         NOT out MATCHES "\n#0 [0-9A-F]+ in main")
        message(FATAL_ERROR "switched host wrote:\n${out}")
      endif()
    endif()
  endforeach()
endfunction()

# The README's FetchContent example, as it stands there, with the monitor's
# source tree for its repository: the library alone is built (no tests, no
# monitor-console, no test driver), and the program runs.
function(step_fetchcontent)
  file(READ ${SOURCE_DIR}/README.md readme)
  if(NOT readme MATCHES "```cmake\n(include\\(FetchContent\\)[^`]*)```")
    message(FATAL_ERROR "README.md has no FetchContent example")
  endif()
  set(example "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "GIT_REPOSITORY[^\n]*\n *GIT_TAG[^)\n]*" "SOURCE_DIR ${SOURCE_DIR}"
         example "${example}")
  if(NOT example MATCHES "SOURCE_DIR")
    message(FATAL_ERROR "the FetchContent example names no GIT_REPOSITORY and GIT_TAG:\n${example}")
  endif()
  set(src ${WORK_DIR}/fetch-src)
  file(REMOVE_RECURSE ${src})
  file(MAKE_DIRECTORY ${src})
  file(COPY ${HERE}/fetch/main.c DESTINATION ${src})
  file(WRITE ${src}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.16)\nproject(fetch_host C CXX)\n"
       "add_executable(myprog main.c)\n${example}"
       "foreach(t monitor_tests testdrv monitor-console)\n"
       "  if(TARGET \${t})\n    message(FATAL_ERROR \"FetchContent built \${t}\")\n  endif()\n"
       "endforeach()\n")
  build_project("FetchContent host" ${src} ${WORK_DIR}/fetch-build -DCMAKE_BUILD_TYPE=Release)
  file(WRITE ${WORK_DIR}/fetch.in "LEVEL 1\nGO\n")
  execute_process(COMMAND ${WORK_DIR}/fetch-build/myprog INPUT_FILE ${WORK_DIR}/fetch.in
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "\nDBG>> \nDBG>> \nfetched from FetchContent\n\ndone\n")
    message(FATAL_ERROR "myprog exited with ${rc} and wrote:\n${out}\n${err}")
  endif()
endfunction()

# cpack -G DEB: a Debian package of the monitor, unpacked with dpkg-deb -x
# into a folder of its own; what it holds, and a C++ host built with
# find_package against the unpacked tree and run.
function(step_deb)
  find_program(DPKG_DEB dpkg-deb)
  find_program(CPACK cpack HINTS ${CMAKE_COMMAND}/..)
  if(NOT DPKG_DEB OR NOT CPACK)
    message(STATUS "skipped: no dpkg-deb or cpack (scripts/deps.sh test installs dpkg)")
    return()
  endif()
  set(bin ${WORK_DIR}/deb-build)
  build_project("the package's build" ${SOURCE_DIR} ${bin} -DCMAKE_BUILD_TYPE=RelWithDebInfo
                -DMONITOR_TESTS=OFF)
  run("cpack -G DEB" ${CPACK} -G DEB -B ${bin}/packages --config ${bin}/CPackConfig.cmake)
  file(GLOB debs ${bin}/packages/*.deb)
  list(LENGTH debs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "cpack made ${n} packages: ${debs}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} --field ${debs} Package Version Depends
                  OUTPUT_VARIABLE fields RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT fields MATCHES "Package: monitor\nVersion: ${VERSION}\n")
    message(FATAL_ERROR "the package's fields:\n${fields}")
  endif()
  set(root ${WORK_DIR}/deb-root)
  file(REMOVE_RECURSE ${root})
  run("dpkg-deb -x" ${DPKG_DEB} -x ${debs} ${root})
  foreach(f usr/include/monitor/dbg.h usr/include/monitor/dbg_sites.h usr/bin/monitor-console
            usr/bin/monitor-testdrv usr/share/man/man1/monitor-console.1 usr/share/man/man3/dbg.3
            usr/share/man/man7/monitor.7 usr/share/bash-completion/completions/monitor-console
            usr/share/doc/monitor/LICENSE)
    if(NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "the package has no ${f}")
    endif()
  endforeach()
  file(GLOB_RECURSE archive ${root}/usr/lib*/libmonitor.a)
  file(GLOB_RECURSE config ${root}/usr/lib*/cmake/monitor/monitorConfig.cmake)
  file(GLOB_RECURSE pc ${root}/usr/lib*/pkgconfig/monitor.pc)
  if(NOT archive OR NOT config OR NOT pc)
    message(FATAL_ERROR "the package lacks the library (${archive}), the CMake package "
                        "(${config}) or the pkg-config file (${pc})")
  endif()
  execute_process(COMMAND ${root}/usr/bin/monitor-console --version OUTPUT_VARIABLE out)
  if(NOT out STREQUAL "monitor-console ${VERSION}\n")
    message(FATAL_ERROR "the package's monitor-console --version: ${out}")
  endif()
  build_project("C++ host against the package" ${HERE}/host ${WORK_DIR}/deb-host
                -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${root}/usr)
  check_transcript(${WORK_DIR}/deb-host/host_cxx)
endfunction()

if(STEP STREQUAL "install")
  step_install()
elseif(STEP STREQUAL "files")
  step_files()
elseif(STEP STREQUAL "cmake_host")
  step_cmake_host()
elseif(STEP STREQUAL "disabled_host")
  step_disabled_host()
elseif(STEP STREQUAL "pkgconfig_host")
  step_pkgconfig_host()
elseif(STEP STREQUAL "format")
  step_format()
elseif(STEP STREQUAL "version")
  step_version()
elseif(STEP STREQUAL "subdir")
  step_subdir()
elseif(STEP STREQUAL "switches")
  step_switches()
elseif(STEP STREQUAL "fetchcontent")
  step_fetchcontent()
elseif(STEP STREQUAL "deb")
  step_deb()
else()
  message(FATAL_ERROR "no step '${STEP}'")
endif()
