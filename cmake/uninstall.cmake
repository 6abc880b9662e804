# The uninstall target: removes exactly what the last `cmake --install` of the
# build folder wrote. Called as
#   cmake -DMANIFEST=build/install_manifest.txt -DCREATED_DIRS=build/install_created_dirs.txt -P uninstall.cmake
# Every file in MANIFEST (written by cmake --install), under the DESTDIR of that
# install (the first line of CREATED_DIRS), is removed; then each
# folder in CREATED_DIRS (the install folders that did not exist before that
# install) that holds an installed file and is empty again, deepest first.
# Nothing else is touched: a folder that was there before the install, or that
# holds other files now, stays. On success both lists are removed, so a second
# uninstall finds nothing to do.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (cmake --install writes it)")
endif()
if(NOT EXISTS "${CREATED_DIRS}")
  message(FATAL_ERROR "Cannot uninstall: ${CREATED_DIRS} is missing (cmake --install writes it beside "
                      "${MANIFEST}); without it the install's DESTDIR is not known")
endif()
file(STRINGS "${CREATED_DIRS}" dirs)
list(POP_FRONT dirs destdir)
if(NOT destdir MATCHES "^DESTDIR=")
  message(FATAL_ERROR "${CREATED_DIRS} does not start with DESTDIR=: not written by this project's install")
endif()
string(REGEX REPLACE "^DESTDIR=" "" destdir "${destdir}")
file(STRINGS "${MANIFEST}" listed)
set(files)
foreach(file IN LISTS listed)
  list(APPEND files "${destdir}${file}")
endforeach()

set(failed)
foreach(file IN LISTS files)
  if(IS_DIRECTORY "${file}" AND NOT IS_SYMLINK "${file}")
    message(STATUS "Kept (a folder, not an installed file): ${file}")
  elseif(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      list(APPEND failed "${file}")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove (permissions? an install into a system prefix needs sudo here too):\n  ${failed}")
endif()

# Children sort after their parents, so the reverse order is deepest first.
list(SORT dirs)
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  if(NOT IS_DIRECTORY "${dir}" OR IS_SYMLINK "${dir}")
    continue()
  endif()
  set(held FALSE)
  foreach(file IN LISTS files)
    cmake_path(NORMAL_PATH file)
    string(FIND "${file}" "${dir}/" at)
    if(at EQUAL 0)
      set(held TRUE)
      break()
    endif()
  endforeach()
  if(NOT held)
    continue()
  endif()
  file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
  if(left)
    message(STATUS "Kept (not empty): ${dir}")
  else()
    message(STATUS "Removing: ${dir}/")
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()

file(REMOVE "${MANIFEST}" "${CREATED_DIRS}")
