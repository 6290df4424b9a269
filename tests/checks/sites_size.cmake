# SPDX-License-Identifier: MIT
# sites_size.cmake -- the machine code that the call sites add: the .text of
# a host of SITES sites (size -A) against the same host built with
# MONITOR_NO_SITES, at most MOST bytes per site.  Berkeley's text column
# (size without options, which also counts read-only data, unwind tables and
# a position-independent program's relocations) is reported beside it.
function(sizes file text_var berkeley_var)
  execute_process(COMMAND ${SIZE} -A ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\n\\.text +([0-9]+)")
    message(FATAL_ERROR "${SIZE} -A ${file} failed:\n${out}")
  endif()
  set(${text_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  execute_process(COMMAND ${SIZE} ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\n *([0-9]+)")
    message(FATAL_ERROR "${SIZE} ${file} failed:\n${out}")
  endif()
  set(${berkeley_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
sizes(${WITH} with with_b)
sizes(${WITHOUT} without without_b)
math(EXPR per_site "(${with} - ${without}) / ${SITES}")
math(EXPR per_site_b "(${with_b} - ${without_b}) / ${SITES}")
message(STATUS ".text ${with} with sites, ${without} without: ${per_site} bytes per site; "
               "Berkeley text ${with_b} against ${without_b}: ${per_site_b} per site")
if(per_site GREATER MOST)
  message(FATAL_ERROR "${per_site} bytes of machine code per site, more than ${MOST}")
endif()
