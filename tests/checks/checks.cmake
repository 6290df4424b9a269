# SPDX-License-Identifier: MIT
# The checks over the sources, the docs, the header and the binaries: scripts
# and CMake scripts of this folder, with their own cases beside them.

# Every source file of the tree names its licence in its first five lines.
add_test(NAME license.spdx_lines COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/spdx_check.sh
         ${PROJECT_SOURCE_DIR})

# Settings are written by settings.cpp alone, in every source of the tree;
# and the check finds each kind of write in its own cases (13 of them, and
# none of the reads beside them).
add_test(NAME settings.written_by_settings_cpp_alone
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/settings_check.sh ${PROJECT_SOURCE_DIR}
                 monitor tools testdrv fuzz bench tests)
add_test(NAME settings.check_finds_every_write
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/settings_check.sh ${CMAKE_CURRENT_SOURCE_DIR}/checks
                 settings_check)
set_tests_properties(settings.check_finds_every_write PROPERTIES
                     PASS_REGULAR_EXPRESSION "\nsettings written outside settings.cpp: 13\n")

# The layer order, kept by the includes of every file under monitor/ (the
# table of layers is the script's); and the check finds an include up the
# order and a file that no layer holds, in its own cases.
add_test(NAME layers.includes_keep_the_order
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/layers_check.sh ${PROJECT_SOURCE_DIR})
add_test(NAME layers.check_finds_an_upward_include
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/layers_check.sh ${CMAKE_CURRENT_SOURCE_DIR}/checks/layers_check)
set_tests_properties(layers.check_finds_an_upward_include PROPERTIES PASS_REGULAR_EXPRESSION
  "^settings.h \\[settings\\] includes commands.h \\[commands\\]: up the layer order\nstray.cpp: in no layer[^\n]*\nlayer order broken: 2\n$")

# Every relative link of README.md and docs/ leads to a file and heading that
# are there, and the README stays short: the manual is in docs/.
add_test(NAME docs.links_resolve COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/links_check.sh
         ${PROJECT_SOURCE_DIR})
add_test(NAME docs.readme_fits COMMAND sh -c
         "lines=$(wc -l < README.md); echo \"README.md: $lines lines\"; test $lines -le 300"
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

# The manual pages render without groff's warnings and name every command,
# DBG_ variable, monitor-console option and call of dbg.h.
add_test(NAME man.pages_render_and_say_everything
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/man_check.sh ${PROJECT_SOURCE_DIR}
                 ${PROJECT_BINARY_DIR}/man $<TARGET_FILE:monitor-console>)
set_tests_properties(man.pages_render_and_say_everything PROPERTIES SKIP_RETURN_CODE 77)

# monitor-console's bash completion, driven as bash drives it.
add_test(NAME completion.bash_completes_options_pids_and_commands
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/completion_check.sh
                 ${PROJECT_BINARY_DIR}/tools/monitor-console.bash $<TARGET_FILE:monitor-console>
                 $<TARGET_FILE:console_host> ${PROJECT_SOURCE_DIR}/monitor/command_table.h)

# What scripts/deps.sh installs for each make target, as on a fresh machine.
add_test(NAME deps.per_target COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/checks/deps_check.sh
         ${PROJECT_SOURCE_DIR})

# `make run`'s configuration where GoogleTest is missing (as before
# `make test` installs it): the tests are left out, and the test driver
# builds and runs.
set(MONITOR_RUN_DIR ${CMAKE_CURRENT_BINARY_DIR}/run-without-gtest)
add_test(NAME deps.run_builds_without_googletest COMMAND sh -c
  "rm -rf '${MONITOR_RUN_DIR}' && \
   '${CMAKE_COMMAND}' -S '${PROJECT_SOURCE_DIR}' -B '${MONITOR_RUN_DIR}' -G '${CMAKE_GENERATOR}' \
     -DCMAKE_CXX_COMPILER='${CMAKE_CXX_COMPILER}' -DCMAKE_C_COMPILER='${CMAKE_C_COMPILER}' \
     -DMONITOR_TESTS_IF_FOUND=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON | grep 'GoogleTest not found' && \
   test ! -e '${MONITOR_RUN_DIR}/tests' && \
   '${CMAKE_COMMAND}' --build '${MONITOR_RUN_DIR}' --target testdrv -j 2 >/dev/null && \
   test \"$(echo GO | '${MONITOR_RUN_DIR}/testdrv/monitor-testdrv')\" = \"$(printf '\\nDBG>> Distance from s to t: 18')\""
  )
set_tests_properties(deps.run_builds_without_googletest PROPERTIES TIMEOUT 300)

# MONITOR_DISABLE: the host linked without the library (hosts.cmake), and the
# format check.
find_program(MONITOR_OBJDUMP NAMES objdump)
add_test(NAME disable.host_without_library COMMAND disable_host)
set_tests_properties(disable.host_without_library PROPERTIES PASS_REGULAR_EXPRESSION "^disabled\n$")
add_test(NAME disable.host_links_no_monitor COMMAND sh -c
         "! { ${MONITOR_OBJDUMP} -t $<TARGET_FILE:disable_host> | grep -q 'dbg_site\\|dbg_init\\|publish'; }")
add_test(NAME disable.format_still_checked COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_C_COMPILER}
         -DINCLUDE=${PROJECT_SOURCE_DIR}/monitor/include -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/checks/disable_bad_format.c
         -P ${CMAKE_CURRENT_SOURCE_DIR}/checks/disable_format.cmake)

# The header under every warning a project may use, -Werror, with GCC and
# Clang (each where it is installed), in C99, C11, C17, C++11, C++17 and
# C++20, with the monitor in and compiled out.
set(warn_common -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wundef
                -Wmissing-declarations -Werror)
set(warn_c -Wmissing-prototypes -Wstrict-prototypes -Wold-style-definition)
foreach(compiler gcc clang)
  find_program(MONITOR_HEADER_${compiler} NAMES ${compiler})
  if(compiler STREQUAL gcc)
    find_program(MONITOR_HEADER_${compiler}_cxx NAMES g++)
  else()
    find_program(MONITOR_HEADER_${compiler}_cxx NAMES clang++)
  endif()
  foreach(std c99 c11 c17 c++11 c++17 c++20)
    if(std MATCHES "^c\\+\\+")
      set(cc ${MONITOR_HEADER_${compiler}_cxx})
      set(flags ${warn_common} -x c++)
    else()
      set(cc ${MONITOR_HEADER_${compiler}})
      set(flags ${warn_common} ${warn_c})
    endif()
    if(NOT cc)
      continue()
    endif()
    foreach(mode on off maxlevel)
      set(defs)
      if(mode STREQUAL off)
        set(defs -DMONITOR_DISABLE)
      elseif(mode STREQUAL maxlevel)
        set(defs -DMONITOR_MAX_LEVEL=1)  # some of the host's checkpoints compiled out
      endif()
      # Linked as well: with the library, or, compiled out, without it.  (A
      # sanitizer's library needs its runtime: there the host is compiled
      # only.)
      set(libs -x none $<TARGET_FILE:monitor> -lpthread)
      if(CMAKE_DL_LIBS)
        list(APPEND libs -l${CMAKE_DL_LIBS})
      endif()
      if(mode STREQUAL off)
        set(libs)
      elseif(MONITOR_SANITIZE OR MONITOR_TSAN)
        set(libs -c)
      endif()
      foreach(opt -O0 -O2)
        set(name header.clean_${compiler}_${std}_${mode}${opt})
        add_test(NAME ${name}
                 COMMAND ${cc} -std=${std} ${opt} ${flags} ${defs} -I${PROJECT_SOURCE_DIR}/monitor/include
                         ${CMAKE_CURRENT_SOURCE_DIR}/hosts/header_host.c ${libs}
                         -o ${CMAKE_CURRENT_BINARY_DIR}/${name})
      endforeach()
    endforeach()
  endforeach()
endforeach()

# The machinery's header is reached through <monitor/dbg.h> only: included
# on its own, it stops the compilation and names the header to include.
add_test(NAME header.machinery_only_through_dbg_h
         COMMAND sh -c "${CMAKE_C_COMPILER} -fsyntax-only -I${PROJECT_SOURCE_DIR}/monitor/include ${CMAKE_CURRENT_SOURCE_DIR}/checks/header_direct.c 2>&1 | grep -q 'include <monitor/dbg.h>, not <monitor/dbg_sites.h>'")

# The archive defines no global name outside the host interface (and hosts
# in C and C++ that define names the monitor uses inside itself link and
# run: namesake_test.cpp).
add_test(NAME Symbols.OnlyTheHostInterfaceIsGlobal
         COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:monitor>
                 -DEXPORTS=${PROJECT_SOURCE_DIR}/monitor/exports.map
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/checks/symbols_check.cmake)

# The matcher under valgrind, labels on the heap of exactly their size.
find_program(MONITOR_VALGRIND NAMES valgrind)
if(MONITOR_VALGRIND AND NOT MONITOR_SANITIZE AND NOT MONITOR_TSAN)
  set(lines "STOP 1 dijkstra_relax_edge_update_distanc0\\nSTOP 2 dijkstra_relax_edge_update_distanc1\\n"
            "TRACE 2 dijkstra_relax_edge_update_distance_b\\nTRACE 3 x*\\nTRACE 4 ?\\nLEVEL 3\\nGO\\n")
  string(JOIN "" lines ${lines})
  add_test(NAME sites.valgrind_heap_labels COMMAND sh -c
           "printf '${lines}' | ${MONITOR_VALGRIND} -q --partial-loads-ok=no --error-exitcode=9 $<TARGET_FILE:sites_heap_host> >/dev/null")
endif()

