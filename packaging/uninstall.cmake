# The target `uninstall`: removes what the last `cmake --install` of this build tree
# put there. The login agent made from it, if there is one; the files it installed
# (install_manifest.txt); then the folders it created (install_folders.txt), deepest
# first, each only while nothing else is in it; a folder that was there before the
# install stays.
#   cmake -DBUILD_DIR=... -P uninstall.cmake

set(manifest "${BUILD_DIR}/install_manifest.txt")
set(record "${BUILD_DIR}/install_folders.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} is missing "
                      "(nothing was installed from this build tree, or it was uninstalled)")
endif()

file(STRINGS "${manifest}" files)

# A login agent that a user made with the installed script login-agent runs the lidgate
# that is about to go, and launchd would go on starting it at every login: the script
# stops and removes that agent first (as the user whose agent it is, under sudo), and
# leaves one that runs another lidgate.
foreach(file IN LISTS files)
  if(NOT (file MATCHES "/lidgate/login-agent$" AND EXISTS "${file}"))
    continue()
  endif()
  set(remove_agent /bin/sh "${file}" remove --if-ours)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0" AND NOT "$ENV{SUDO_USER}" MATCHES "^(root)?$")
    set(remove_agent sudo -H -u "$ENV{SUDO_USER}" ${remove_agent})
  endif()
  execute_process(COMMAND ${remove_agent} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The login agent could not be removed (see above), so nothing was "
                        "uninstalled: remove it by hand (${file} remove), then uninstall again")
  endif()
endforeach()

foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "Could not remove ${file} (an install with sudo needs an uninstall with sudo)")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

set(folders "")
if(EXISTS "${record}")
  file(STRINGS "${record}" folders)
endif()
# Deepest first: a folder's own folders go before it.
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY "${folder}")
    continue()
  endif()
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(left)
    message(STATUS "Keeping ${folder}: it holds files the install did not put there")
  else()
    message(STATUS "Removing ${folder}")
    file(REMOVE_RECURSE "${folder}")
  endif()
endforeach()

file(REMOVE "${manifest}" "${record}")
