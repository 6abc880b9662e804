# Shared part of the cross toolchain files for Debian's cross compilers.
#
# The including file sets, before include():
#   QTUNE_CROSS_TRIPLET     prefix of the cross tools, e.g. aarch64-linux-gnu
#   QTUNE_CROSS_PROCESSOR   CMAKE_SYSTEM_PROCESSOR, e.g. aarch64
#   QTUNE_CROSS_DEBARCH     Debian's name of the architecture, e.g. arm64
#   QTUNE_CROSS_MULTIARCH   Debian's library folder name, e.g. aarch64-linux-gnu
#   QTUNE_CROSS_QEMU        qemu-user program that runs the target's binaries
#
# Libraries of the target (yyjson) come from a sysroot folder that holds only
# them: build/sysroot/<debian-arch> of this checkout, made by
# scripts/prepare-sysroot.sh, or the folder named by the cache variable or the
# environment variable QTUNE_CROSS_SYSROOT. The C library of the target is the
# cross compiler's own (/usr/<triplet>), so the sysroot is no --sysroot for the
# compiler, only a root for find_*() and pkg-config.
#
# Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR): -L points
# it at the cross C library and dynamic loader, and LD_LIBRARY_PATH in the
# guest reaches the sysroot's libyyjson, the library built here and the cross
# C and C++ runtime. The last one matters: without it the target's loader reads
# the build machine's /etc/ld.so.cache and, for i386, takes the C library of
# the build machine's 32-bit multilib (/lib32) instead of the one that matches
# it, and the first pthread_create never returns.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QTUNE_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${QTUNE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QTUNE_CROSS_TRIPLET}-g++)

if(NOT QTUNE_CROSS_SYSROOT)
  if(NOT "$ENV{QTUNE_CROSS_SYSROOT}" STREQUAL "")
    set(QTUNE_CROSS_SYSROOT "$ENV{QTUNE_CROSS_SYSROOT}")
  else()
    get_filename_component(QTUNE_CROSS_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/${QTUNE_CROSS_DEBARCH}" ABSOLUTE)
  endif()
  set(QTUNE_CROSS_SYSROOT "${QTUNE_CROSS_SYSROOT}" CACHE PATH
      "Folder holding the target's yyjson (usr/include, usr/lib/<multiarch>)")
endif()
# try_compile() projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QTUNE_CROSS_SYSROOT)
set(_qtune_sysroot "${QTUNE_CROSS_SYSROOT}")
if(NOT EXISTS "${_qtune_sysroot}/usr/lib/${QTUNE_CROSS_MULTIARCH}/pkgconfig/yyjson.pc")
  message(FATAL_ERROR "No yyjson for ${QTUNE_CROSS_DEBARCH} in ${_qtune_sysroot}: run "
                      "scripts/prepare-sysroot.sh first, or name another folder with "
                      "-DQTUNE_CROSS_SYSROOT=... or the environment variable QTUNE_CROSS_SYSROOT.")
endif()

set(CMAKE_FIND_ROOT_PATH "${_qtune_sysroot}" /usr/${QTUNE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and puts the sysroot in front of
# the paths they name; nothing of the build machine's own packages leaks in.
set(ENV{PKG_CONFIG_LIBDIR}
    "${_qtune_sysroot}/usr/lib/${QTUNE_CROSS_MULTIARCH}/pkgconfig:${_qtune_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_qtune_sysroot}")

find_program(_qtune_qemu ${QTUNE_CROSS_QEMU})
if(_qtune_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${_qtune_qemu};-L;/usr/${QTUNE_CROSS_TRIPLET};-E;LD_LIBRARY_PATH=${_qtune_sysroot}/usr/lib/${QTUNE_CROSS_MULTIARCH}:${CMAKE_BINARY_DIR}:/usr/${QTUNE_CROSS_TRIPLET}/lib")
else()
  message(WARNING "${QTUNE_CROSS_QEMU} not found (Debian package qemu-user): the tests cannot run")
endif()
unset(_qtune_qemu CACHE)
