# SPDX-License-Identifier: MIT
# The programs that the tests run, and the objects they load: one line each
# (monitor_test_host, tests/CMakeLists.txt).  Sources are named from tests/.

# ===== Hosts of every kind =====
# A host written in C and built by the C compiler alone.
monitor_test_host(c_host hosts/c_host.c C)
# A C host that says which optional libraries the monitor has loaded.
monitor_test_host(startup_host hosts/startup_host.c C)
# A C host with checkpoint and stk_chk as the last calls of its functions,
# built with only the options that the monitor target passes on.
monitor_test_host(tail_host hosts/tail_host.c C)
# A host that calls the monitor before dbg_init, in a process of its own.
monitor_test_host(pre_init_host hosts/pre_init_host.cpp)
# A host whose threads pass checkpoints at once (threads_test.cpp).
monitor_test_host(threads_host hosts/threads_host.cpp LIBS Threads::Threads)
# A shared library of the host's own that links the static monitor and holds
# checkpoints, and a host that loads it with dlopen.
monitor_test_host(plugin hosts/plugin.c MODULE C PROPERTIES C_VISIBILITY_PRESET hidden)
monitor_test_host(plugin_host hosts/plugin_host.c C NO_MONITOR LIBS ${CMAKE_DL_LIBS} LOADS plugin)
# A C host for trace mode B: records, then a crash or a kill (KEPT_HOST).
monitor_test_host(kept_host hosts/kept_host.c C)
# The host of the console tests.
monitor_test_host(console_host hosts/console_host.c C)
# The processes of a forking server, each with a console of its own
# (fork_console_test.cpp).
monitor_test_host(prefork_host hosts/prefork_host.cpp)
# A host that forks and cancels threads around the monitor (fork_test.cpp).
# Optimized, so that its sites take the inline gate and the cold path: a
# thread cancelled out of a checkpoint unwinds through them.
monitor_test_host(fork_host hosts/fork_host.cpp LIBS Threads::Threads OPTIONS -O2)
# A host whose threads write a variable under watch mode H (hwwatch_test.cpp).
monitor_test_host(hwwatch_host hosts/hwwatch_host.cpp INTERNALS LIBS Threads::Threads)
# A host for non-stop sessions, --follow and BT of running threads
# (nonstop_test.cpp): it reads the monitor's count of waits at the all-stop.
# Exported, so that a build without libdw names its functions too.
monitor_test_host(nonstop_host hosts/nonstop_host.cpp EXPORTS INTERNALS LIBS Threads::Threads)
# Hosts in C and C++ that define names the monitor uses inside itself.
monitor_test_host(namesake_c_host hosts/namesake_host.c C)
monitor_test_host(namesake_cxx_host hosts/namesake_host.cpp)

# ===== Call sites =====
# A shared object with sites of its own, loaded by a host that exports the
# monitor to it.
monitor_test_host(sites_dso hosts/sites_dso.cpp SHARED NO_MONITOR OPTIONS ${MONITOR_FRAME_FLAGS})
monitor_test_host(sites_dso_host hosts/sites_dso_host.cpp EXPORTS LIBS ${CMAKE_DL_LIBS} LOADS sites_dso)
# The matcher under valgrind, labels on the heap of exactly their size;
# without debug information: valgrind may not read every compiler's DWARF.
monitor_test_host(sites_heap_host hosts/sites_heap_host.c C LINK_OPTIONS -Wl,--strip-debug)
# Sites in an inline function and a template used by two translation units.
monitor_test_host(sites_inline_host hosts/sites_inline_a.cpp hosts/sites_inline_b.cpp)
target_compile_definitions(monitor_tests PRIVATE SITES_INLINE_SOURCES="${CMAKE_CURRENT_SOURCE_DIR}/hosts/sites_inline.h:${CMAKE_CURRENT_SOURCE_DIR}/hosts/sites_inline_a.cpp:${CMAKE_CURRENT_SOURCE_DIR}/hosts/sites_inline_b.cpp")
# MONITOR_DISABLE: a host linked without the library.
monitor_test_host(disable_host hosts/disable_host.c C NO_MONITOR DEFINES MONITOR_DISABLE
                  OPTIONS -Wall -Wextra -Werror)
# MONITOR_MAX_LEVEL=2: a host whose checkpoints above level 2 are compiled
# out, as C and C++, optimized and not (maxlevel_test.cpp).
configure_file(hosts/maxlevel_host.c ${CMAKE_CURRENT_BINARY_DIR}/maxlevel_host.cpp COPYONLY)
set(hosts "")
foreach(source hosts/maxlevel_host.c ${CMAKE_CURRENT_BINARY_DIR}/maxlevel_host.cpp)
  foreach(opt O0 O2)
    get_filename_component(lang ${source} LAST_EXT)
    string(SUBSTRING ${lang} 1 -1 lang)
    monitor_test_host(maxlevel_host_${lang}_${opt} ${source} DEFINES MONITOR_MAX_LEVEL=2
                      OPTIONS -${opt} -Wall -Wextra -Werror PROPERTIES C_STANDARD 11)
    string(APPEND hosts "$<TARGET_FILE:maxlevel_host_${lang}_${opt}>:")
  endforeach()
endforeach()
set_target_properties(maxlevel_host_c_O0 maxlevel_host_c_O2 PROPERTIES LINKER_LANGUAGE C)
target_compile_definitions(monitor_tests PRIVATE MAXLEVEL_HOSTS="${hosts}"
  MAXLEVEL_SOURCES="${CMAKE_CURRENT_SOURCE_DIR}/hosts/maxlevel_host.c:${CMAKE_CURRENT_BINARY_DIR}/maxlevel_host.cpp")

# ===== Backtraces =====
# Hosts for BT: one at -O3 with the checkpoint's function inlined, one
# without frame pointers (its options come after the monitor's).
monitor_test_host(bt_host_o3 hosts/bt_host.cpp OPTIONS -O3 -g)
monitor_test_host(bt_host_nofp hosts/bt_host_nofp.cpp
                  LAST_OPTIONS -O2 -g -fomit-frame-pointer -momit-leaf-frame-pointer)
# A C host that dies by each fault signal.
monitor_test_host(crash_host hosts/crash_host.c C)
# Deep stacks; a thread held at a checkpoint inside dlopen (in a shared
# object's constructor) while another thread is at the prompt; and the
# descriptors that the lookups leave open.
monitor_test_host(deep_host hosts/deep_host.c C LIBS Threads::Threads)
monitor_test_host(ctor_plugin hosts/ctor_plugin.c MODULE NO_MONITOR OPTIONS ${MONITOR_FRAME_FLAGS})
monitor_test_host(ctor_host hosts/ctor_host.c C EXPORTS LIBS Threads::Threads ${CMAKE_DL_LIBS}
                  LOADS ctor_plugin)
monitor_test_host(fd_host hosts/fd_host.c C)
# BT without libdw: dwarf.cpp built without it, linked before the library so
# that the archive's own lookups are not taken; the host's functions are
# named from its dynamic symbol table.
add_library(dwarf_none OBJECT ${PROJECT_SOURCE_DIR}/monitor/dwarf.cpp)
target_compile_definitions(dwarf_none PRIVATE MONITOR_HAS_LIBDW=0)
target_include_directories(dwarf_none PRIVATE ${PROJECT_SOURCE_DIR}/monitor
                           $<TARGET_PROPERTY:monitor,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(dwarf_none PRIVATE -fno-exceptions -fno-rtti)
monitor_test_host(bt_export_host hosts/bt_export_host.c $<TARGET_OBJECTS:dwarf_none> EXPORTS
                  LIBS Threads::Threads PROPERTIES LINKER_LANGUAGE CXX)
monitor_test_host(bt_threads_host hosts/bt_threads_host.c C LIBS Threads::Threads)
# A host that smashes its own return address, and one whose stopped thread's
# code is unloaded (and another object loaded in its place).
foreach(which a b)
  monitor_test_host(survive_plugin_${which} hosts/survive_plugin.c MODULE NO_MONITOR
                    DEFINES SURVIVE_LABEL="in_plugin_${which}")
endforeach()
monitor_test_host(survive_host hosts/survive_host.c C EXPORTS LIBS Threads::Threads ${CMAKE_DL_LIBS}
                  OPTIONS -O1 -g -fno-omit-frame-pointer LOADS survive_plugin_a survive_plugin_b)
# A host built with link-time optimization, where its functions are split
# and specialized (call.isra.0.cold); built twice: with debugging
# information, and with the symbol table alone.
include(CheckIPOSupported)
check_ipo_supported(RESULT MONITOR_HAS_LTO LANGUAGES C)
if(MONITOR_HAS_LTO)
  set(lto -O3 -flto)
  target_compile_definitions(monitor_tests PRIVATE MONITOR_HAS_LTO=1)
endif()
monitor_test_host(lto_host hosts/lto_host.c C OPTIONS ${lto} -g LINK_OPTIONS ${lto})
monitor_test_host(lto_host_nodebug hosts/lto_host.c C OPTIONS ${lto} -g0 LINK_OPTIONS ${lto} -g0)

# ===== Trace mode J and the fleet =====
# Trace mode J with a journald of the test's own (journal_test.cpp): a host
# of 16 threads, and the crash host in mode J.
monitor_test_host(journal_ctor hosts/journal_ctor.c MODULE NO_MONITOR)
monitor_test_host(journal_host hosts/journal_host.cpp EXPORTS LIBS Threads::Threads ${CMAKE_DL_LIBS}
                  LOADS journal_ctor)
# `make fleet` (scripts/fleet.sh): the monitored process of a simulated
# machine, and the check of the collector's journal.
monitor_test_host(fleet_host hosts/fleet_host.cpp)
monitor_test_host(fleet_check hosts/fleet_check.cpp NO_MONITOR SUPPORT)
