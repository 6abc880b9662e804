# i686 Linux with Debian's i686-linux-gnu cross compiler; tests run under qemu-i386.
# See linux-cross.cmake for where the target's libraries come from.
set(QTUNE_CROSS_TRIPLET i686-linux-gnu)
set(QTUNE_CROSS_PROCESSOR i686)
set(QTUNE_CROSS_DEBARCH i386)
set(QTUNE_CROSS_MULTIARCH i386-linux-gnu)
set(QTUNE_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
