# Run by `cmake --install` before anything is copied: writes down which of the
# install's folders do not exist yet (each with the parents it will create), so that
# `uninstall` removes those folders and no folder that was there before.
# Set by the install code before it: LIDGATE_INSTALL_FOLDERS, LIDGATE_FOLDERS_RECORD.

set(created "")
foreach(folder IN LISTS LIDGATE_INSTALL_FOLDERS)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  set(path "$ENV{DESTDIR}${folder}")
  while(NOT EXISTS "${path}")
    list(APPEND created "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES created)
string(REPLACE ";" "\n" lines "${created}")
file(WRITE "${LIDGATE_FOLDERS_RECORD}" "${lines}\n")
