# SPDX-License-Identifier: MIT
# The installed package, used from outside the source tree
# (tests/install/install_test.cmake): install.setup installs into a fresh
# prefix under the build folder; the other steps use what it installed.
find_program(MONITOR_PKG_CONFIG NAMES pkg-config pkgconf)
set(MONITOR_INSTALL_TEST
  -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
  -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DGENERATOR=${CMAKE_GENERATOR} -DPKG_CONFIG=${MONITOR_PKG_CONFIG} -DNM=${CMAKE_NM}
  -DVERSION=${PROJECT_VERSION} -DSINCE=${MONITOR_COMPATIBLE_SINCE} -DREADELF=${CMAKE_READELF})
foreach(step install files cmake_host disabled_host pkgconfig_host format version subdir
             switches fetchcontent deb)
  set(name install.${step})
  if(step STREQUAL "install")
    set(name install.setup)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${MONITOR_INSTALL_TEST} -DSTEP=${step}
           -P ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS install)
  if(step STREQUAL "install")
    set_tests_properties(${name} PROPERTIES FIXTURES_SETUP monitor_installed)
  elseif(NOT step MATCHES "^(subdir|fetchcontent|deb)$")
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED monitor_installed)
  endif()
endforeach()
# examples/, each built against the installed package and run.
add_test(NAME install.examples COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/examples_check.sh
         ${CMAKE_CURRENT_BINARY_DIR}/install-test/prefix ${PROJECT_SOURCE_DIR}
         ${CMAKE_CURRENT_BINARY_DIR}/install-test/examples)
set_tests_properties(install.deb PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: no dpkg-deb")
set_tests_properties(install.examples PROPERTIES TIMEOUT 300 LABELS install
                     FIXTURES_REQUIRED monitor_installed)

# The same package built with BUILD_SHARED_LIBS=ON: libmonitor.so as well.
foreach(step install files cmake_host pkgconfig_host)
  set(name install.shared.${step})
  if(step STREQUAL "install")
    set(name install.shared.setup)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${MONITOR_INSTALL_TEST} -DSTEP=${step} -DSHARED=ON
           -P ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.cmake)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS install)
  if(step STREQUAL "install")
    set_tests_properties(${name} PROPERTIES FIXTURES_SETUP monitor_installed_shared)
  else()
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED monitor_installed_shared)
  endif()
endforeach()
