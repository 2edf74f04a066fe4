# Installs the build under a fresh prefix and checks that exactly what a user needs
# arrives, each file where its reader looks, and that the installed tool runs.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P check_install.cmake

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

# Nothing else: no simulator control tool, no test binary, no library.
set(expected
  bin/lidgate
  share/bash-completion/completions/lidgate
  share/man/man1/lidgate.1
  share/zsh/site-functions/_lidgate)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_lines "${installed}")
  string(REPLACE ";" "\n  " expected_lines "${expected}")
  message(FATAL_ERROR "installed:\n  ${installed_lines}\nexpected:\n  ${expected_lines}")
endif()

# The installed binary runs from its new place; --help touches no display and, in the
# simulated build, no world file (one is named all the same, inside the work area).
set(ENV{LIDGATE_SIM_WORLD} ${WORK_DIR}/world.json)
execute_process(COMMAND ${prefix}/bin/lidgate --help
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "^Usage: lidgate " OR NOT errors STREQUAL "")
  message(FATAL_ERROR "installed lidgate --help: status ${result}\n${output}${errors}")
endif()
message(STATUS "the install holds exactly the tool, its man page and its completions")
