# aarch64 Linux with Debian's aarch64-linux-gnu cross compiler; tests run under qemu-aarch64.
# See linux-cross.cmake for where the target's libraries come from.
set(QTUNE_CROSS_TRIPLET aarch64-linux-gnu)
set(QTUNE_CROSS_PROCESSOR aarch64)
set(QTUNE_CROSS_DEBARCH arm64)
set(QTUNE_CROSS_MULTIARCH aarch64-linux-gnu)
set(QTUNE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
