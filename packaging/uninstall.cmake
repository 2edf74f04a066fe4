# The target `uninstall`: removes what the last `cmake --install` of this build tree
# put there. The files it installed (install_manifest.txt), then the folders it
# created (install_folders.txt), deepest first, each only while nothing else is in
# it; a folder that was there before the install stays.
#   cmake -DBUILD_DIR=... -P uninstall.cmake

set(manifest "${BUILD_DIR}/install_manifest.txt")
set(record "${BUILD_DIR}/install_folders.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} is missing "
                      "(nothing was installed from this build tree, or it was uninstalled)")
endif()

file(STRINGS "${manifest}" files)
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
