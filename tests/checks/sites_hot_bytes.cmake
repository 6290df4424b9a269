# SPDX-License-Identifier: MIT
# sites_hot_bytes.cmake -- the machine code that a site leaves on its
# function's hot path: the sizes (objdump -t) of the functions of an object
# of SITES sites with two arguments each, summed over the hot text (.text,
# not .text.unlikely, where the compiler puts the cold part), against the
# same object built with MONITOR_DISABLE; at most MOST bytes per site.
function(hot_bytes file var)
  execute_process(COMMAND ${OBJDUMP} -t ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -t ${file} failed:\n${out}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(sum 0)
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES " F \\.text\t([0-9a-f]+) +(_Z[0-9]+)?site2_[0-9]+(ii)?$")
      math(EXPR sum "${sum} + 0x${CMAKE_MATCH_1}")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(NOT count EQUAL SITES)
    message(FATAL_ERROR "${file}: ${count} site functions in .text, not ${SITES}")
  endif()
  set(${var} ${sum} PARENT_SCOPE)
endfunction()
hot_bytes(${WITH} with)
hot_bytes(${WITHOUT} without)
math(EXPR per_site "(${with} - ${without}) / ${SITES}")
message(STATUS "hot text of the site functions: ${with} bytes with sites, ${without} without: "
               "${per_site} bytes per site")
if(per_site GREATER MOST)
  message(FATAL_ERROR "${per_site} bytes per site on the hot path, more than ${MOST}")
endif()
