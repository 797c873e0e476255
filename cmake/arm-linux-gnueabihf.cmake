# 32-bit ARM, hard float (armhf, ARMv7): Raspberry Pi 2 and later on a 32-bit OS.
#   apt install crossbuild-essential-armhf qemu-user
#   cmake --toolchain cmake/arm-linux-gnueabihf.cmake -S . -B build-armhf
set(VELORIN_CROSS_TRIPLE arm-linux-gnueabihf)
set(VELORIN_CROSS_PROCESSOR armv7l)
set(VELORIN_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
