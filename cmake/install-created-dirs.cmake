# Run by `cmake --install` before anything is written (cmake/install.cmake).
# Writes to QTUNE_CREATED_DIRS_FILE the install's DESTDIR on the first line
# ("DESTDIR=..."; the install manifest lists its files without it), then, one
# a line, each of the install folders QTUNE_INSTALL_DIRS (relative to the
# prefix, or absolute) and their parents that does not exist yet, DESTDIR
# included. The uninstall (cmake/uninstall.cmake) removes only these folders,
# and only when empty.
set(created)
foreach(dir IN LISTS QTUNE_INSTALL_DIRS)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(dir "$ENV{DESTDIR}${dir}")
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  while(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
    list(APPEND created "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES created)
list(JOIN created "\n" created)
file(WRITE "${QTUNE_CREATED_DIRS_FILE}" "DESTDIR=$ENV{DESTDIR}\n${created}\n")
