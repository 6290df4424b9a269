# SPDX-License-Identifier: MIT
# symbols_check.cmake -- every global symbol that the built archive defines is
# the host interface: a name that libmonitor.so exports (exports.map), one of
# the hidden definitions that <monitor/dbg.h> (through its machinery,
# <monitor/dbg_sites.h>) makes in each object including it, or a name inside namespace monitor.
#   cmake -DNM=... -DARCHIVE=... -DEXPORTS=... -P symbols_check.cmake
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVE} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}):\n${err}")
endif()
file(READ ${EXPORTS} map)
string(REGEX MATCH "global:([^}]*)local:" _ "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" exported "${CMAKE_MATCH_1}")
set(header_defined dbg_site_object_ dbg_sites_attach_ dbg_sites_detach_ dbg_sdt_semaphore_)
string(REGEX MATCHALL "[0-9a-fA-F]* *[A-Za-z] [^\n]+" lines "${out}")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  math(EXPR count "${count} + 1")
  # A sanitizer's own names (reserved ones), and its marker for one of ours.
  string(REGEX REPLACE "^__odr_asan[.]" "" name "${name}")
  if(name MATCHES "^_?__(asan|tsan|ubsan|sancov)")
    continue()
  endif()
  # Mangled names inside namespace monitor: _ZN7monitor, const members
  # _ZNK7monitor, and the guards, TLS wrappers and statics of its functions.
  if(name MATCHES "^_Z(N|NK|ZN|GVZN|THN|TWN|TW|TH|GVN)7monitor")
    continue()
  endif()
  list(FIND exported "${name}" e)
  list(FIND header_defined "${name}" h)
  if(e EQUAL -1 AND h EQUAL -1)
    list(APPEND bad "${line}")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no symbols read from ${ARCHIVE}:\n${out}")
endif()
if(bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "global symbols outside the host interface:\n${bad}")
endif()
message(STATUS "${count} global symbols, all of the host interface or namespace monitor")
