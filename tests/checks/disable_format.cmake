# SPDX-License-Identifier: MIT
# disable_format.cmake -- with MONITOR_DISABLE a checkpoint whose arguments
# do not fit its format still draws the compiler's format warning.
execute_process(COMMAND ${COMPILER} -DMONITOR_DISABLE -I${INCLUDE} -Wformat -fsyntax-only ${SOURCE}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT err MATCHES "Wformat")
  message(FATAL_ERROR "no format warning for a mismatched checkpoint:\n${out}${err}")
endif()
message(STATUS "warned: ${err}")
