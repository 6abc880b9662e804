# arm Linux with Debian's arm-linux-gnueabihf cross compiler; tests run under qemu-arm.
# See linux-cross.cmake for where the target's libraries come from.
set(QTUNE_CROSS_TRIPLET arm-linux-gnueabihf)
set(QTUNE_CROSS_PROCESSOR arm)
set(QTUNE_CROSS_DEBARCH armhf)
set(QTUNE_CROSS_MULTIARCH arm-linux-gnueabihf)
set(QTUNE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
