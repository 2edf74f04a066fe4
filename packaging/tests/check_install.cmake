# Installs the build under a fresh prefix and checks that exactly what a user needs
# arrives, each file where its reader looks, and that the installed tool runs; then
# that the target `uninstall` takes all of it away again, and only it.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -P check_install.cmake

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# uninstall looks for the user's login agent in the home folder: an empty one here.
set(ENV{HOME} ${WORK_DIR}/home)

function(uninstall)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the target uninstall failed:\n${output}")
  endif()
endfunction()

function(files_under directory output_variable)
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${directory} ${directory}/*)
  list(SORT found)
  set(${output_variable} "${found}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

# Nothing else: no simulator control tool, no test binary, no library. (The login
# agent's two files have a check of their own, check_login_agent.py.)
set(expected
  bin/lidgate
  share/bash-completion/completions/lidgate
  share/lidgate/io.lidgate.watch.plist.in
  share/lidgate/login-agent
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

# Into an empty prefix, the install made every folder too: nothing at all is left.
uninstall()
if(EXISTS ${prefix})
  files_under(${prefix} left)
  message(FATAL_ERROR "after uninstall, ${prefix} still holds: ${left}")
endif()

# Into a prefix that already has a man page folder with another page in it, and where
# another tool arrives in bin/ after the install: both stay, with their folders; the
# other folders the install created go.
file(WRITE ${prefix}/share/man/man1/other.1 ".Dd\n")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install over an existing prefix failed:\n${output}")
endif()
file(WRITE ${prefix}/bin/other-tool "")
uninstall()
files_under(${prefix} left)
if(NOT left STREQUAL "bin;bin/other-tool;share;share/man;share/man/man1;share/man/man1/other.1")
  message(FATAL_ERROR "after uninstall from a prefix that had share/man/man1/other.1, "
                      "with bin/other-tool added after the install, it holds: ${left}")
endif()

# Once uninstalled, there is nothing left to uninstall, and the target says so.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "Nothing to uninstall")
  message(FATAL_ERROR "a second uninstall: status ${result}\n${output}")
endif()
message(STATUS "the install holds exactly the tool, its man page, its completions and the login agent's files, "
               "and uninstall removes them and the folders it made, and nothing else")
