# SPDX-License-Identifier: MIT
# disable_size.cmake -- an object of checkpoints built with MONITOR_DISABLE
# (or MONITOR_MAX_LEVEL below every level: SWITCH names it) has the .text
# (size -A) of the same object with the checkpoints removed.
function(text_size file var)
  execute_process(COMMAND ${SIZE} -A ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\n\\.text +([0-9]+)")
    message(FATAL_ERROR "${SIZE} -A ${file} failed:\n${out}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
text_size(${DISABLED} disabled)
text_size(${REMOVED} removed)
message(STATUS ".text ${disabled} with the checkpoints compiled out, ${removed} without them")
if(NOT SWITCH)
  set(SWITCH MONITOR_DISABLE)
endif()
if(NOT disabled EQUAL removed)
  message(FATAL_ERROR "${SWITCH} leaves ${disabled} bytes of .text, not ${removed}")
endif()
