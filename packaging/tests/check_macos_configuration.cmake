# Configures the macos build (on any machine: only the configuration is made, nothing
# is compiled) and checks what it hands the compiler and the linker: the deployment
# target, the universal option, the frameworks, no private framework, and the property
# list embedded by the linker and relinked when it changes.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DMINIMUM_SYSTEM=13.0 -P check_macos_configuration.cmake

set(failures 0)
macro(fail)
  message(SEND_ERROR ${ARGN})
  math(EXPR failures "${failures} + 1")
endmacro()

# A deployment target in the environment would stand in for the default under test.
unset(ENV{MACOSX_DEPLOYMENT_TARGET})
file(REMOVE_RECURSE ${WORK_DIR})

function(configure directory result_variable output_variable)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${directory} -G "Unix Makefiles"
            -DLIDGATE_PLATFORM=macos ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_variable} ${result} PARENT_SCOPE)
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

function(cached directory name output_variable)
  file(READ ${WORK_DIR}/${directory}/CMakeCache.txt cache)
  string(REGEX MATCH "\n${name}:[A-Z]+=([^\n]*)" entry "${cache}")
  set(${output_variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Universal, with the default deployment target.
configure(universal result output -DLIDGATE_UNIVERSAL=ON)
if(NOT result EQUAL 0)
  fail("configuring the universal macos build failed:\n${output}")
endif()
if(result EQUAL 0)
  cached(universal CMAKE_OSX_DEPLOYMENT_TARGET target)
  if(NOT target STREQUAL MINIMUM_SYSTEM)
    fail("deployment target is '${target}', not ${MINIMUM_SYSTEM}")
  endif()
  cached(universal CMAKE_OSX_ARCHITECTURES architectures)
  if(NOT architectures STREQUAL "arm64;x86_64")
    fail("universal architectures are '${architectures}'")
  endif()

  file(READ ${WORK_DIR}/universal/CMakeFiles/lidgate.dir/link.txt link)
  set(plist ${SOURCE_DIR}/packaging/Info.plist)
  string(FIND "${link}" "-Wl,-sectcreate,__TEXT,__info_plist,${plist}" at)
  if(at EQUAL -1)
    fail("the link does not embed ${plist}:\n${link}")
  endif()
  foreach(framework CoreGraphics CoreFoundation IOKit)
    string(FIND "${link}" "-framework ${framework}" at)
    if(at EQUAL -1)
      fail("the link does not name the ${framework} framework:\n${link}")
    endif()
  endforeach()
  foreach(private SkyLight DisplayServices)
    string(FIND "${link}" "${private}" at)
    if(NOT at EQUAL -1)
      fail("the link names the private ${private} framework:\n${link}")
    endif()
  endforeach()

  # An edit of the property list must relink the tool.
  file(READ ${WORK_DIR}/universal/CMakeFiles/lidgate.dir/build.make rules)
  string(REGEX MATCH "\nlidgate: [^\n]*packaging/Info\\.plist" relink "${rules}")
  if(NOT relink)
    fail("the tool is not relinked when packaging/Info.plist changes")
  endif()

  # Turned off again, the build is for the building machine alone.
  configure(universal result output -DLIDGATE_UNIVERSAL=OFF)
  if(NOT result EQUAL 0)
    fail("reconfiguring without LIDGATE_UNIVERSAL failed:\n${output}")
  endif()
  cached(universal CMAKE_OSX_ARCHITECTURES architectures)
  if(NOT architectures STREQUAL "")
    fail("architectures stay '${architectures}' after LIDGATE_UNIVERSAL=OFF")
  endif()
endif()

# A deployment target the user names is kept when it is recent enough...
configure(newer result output -DCMAKE_OSX_DEPLOYMENT_TARGET=14.2)
if(NOT result EQUAL 0)
  fail("configuring with deployment target 14.2 failed:\n${output}")
endif()
if(result EQUAL 0)
  cached(newer CMAKE_OSX_DEPLOYMENT_TARGET target)
  if(NOT target STREQUAL "14.2")
    fail("the named deployment target 14.2 became '${target}'")
  endif()
endif()

# ...and refused, with the reason, when it is older than the tool supports.
configure(older result output -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0)
if(result EQUAL 0)
  fail("a deployment target of 12.0 was accepted")
endif()
string(FIND "${output}" "lidgate needs macOS ${MINIMUM_SYSTEM} or later" at)
if(at EQUAL -1)
  fail("refusing deployment target 12.0 gave no reason:\n${output}")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) of the macos configuration failed")
endif()
message(STATUS "the macos configuration passes every check")
