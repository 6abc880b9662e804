# Installation: the library under its one file name, the public header, a
# pkg-config file and a CMake package (and, in tools/ and bindings/jvm/, the
# qtune host and the JVM binding's jar), so that a consumer can say either
#
#   find_package(qtune 1.0 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE qtune::qtune)
#
# or `pkg-config --cflags --libs qtune`. yyjson is linked privately into the
# shared library and qtune.h does not include it, so neither file makes a
# consumer look for yyjson.

option(QTUNE_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})
if(NOT QTUNE_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

set(QTUNE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qtune" CACHE STRING
    "Where the CMake package files go, relative to the prefix")

# The uninstall target removes the files of the last `cmake --install` from
# this build folder (install_manifest.txt), then the folders that this install
# created and that are empty again; a folder that was there before is kept.
# So the first install rule notes, before anything is written, which of the
# install folders (and their parents) do not exist yet.
set(qtune_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR}
    ${QTUNE_INSTALL_CMAKEDIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_DATAROOTDIR}/java)
set(qtune_created_dirs_file "${PROJECT_BINARY_DIR}/install_created_dirs.txt")
install(CODE "
  set(QTUNE_INSTALL_DIRS \"${qtune_install_dirs}\")
  set(QTUNE_CREATED_DIRS_FILE \"${qtune_created_dirs_file}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-created-dirs.cmake\")
")
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
                             -DCREATED_DIRS=${qtune_created_dirs_file}
                             -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
    COMMENT "Removing what the last cmake --install of ${PROJECT_BINARY_DIR} wrote"
    VERBATIM)
endif()

# No VERSION/SOVERSION on the target: the file and its soname are the same
# name, so this installs one file and no links.
install(TARGETS qtune EXPORT qtune-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qtune.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qtune-targets
        NAMESPACE qtune::
        FILE qtune-targets.cmake
        DESTINATION ${QTUNE_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qtune-config.cmake.in
                              ${PROJECT_BINARY_DIR}/qtune-config.cmake
                              INSTALL_DESTINATION ${QTUNE_INSTALL_CMAKEDIR})
# The architecture check stays on: a 32-bit consumer must not pick up a 64-bit
# build.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qtune-config-version.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qtune-config.cmake ${PROJECT_BINARY_DIR}/qtune-config-version.cmake
        DESTINATION ${QTUNE_INSTALL_CMAKEDIR})

# pkg-config: the prefix is only known for sure when installing (cmake
# --install --prefix may name another one), so the file is written in two
# steps: everything but the prefix now, the prefix at install time.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(QTUNE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(QTUNE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(QTUNE_PC_PREFIX "@QTUNE_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qtune.pc.in ${PROJECT_BINARY_DIR}/qtune.pc.in @ONLY)
install(CODE "
  set(QTUNE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/qtune.pc.in\" \"${PROJECT_BINARY_DIR}/qtune.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/qtune.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
