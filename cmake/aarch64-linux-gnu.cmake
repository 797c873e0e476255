# 64-bit ARM (arm64, aarch64): Raspberry Pi 3, 4, 5 and Zero 2 on a 64-bit OS.
#   apt install crossbuild-essential-arm64 qemu-user
#   cmake --toolchain cmake/aarch64-linux-gnu.cmake -S . -B build-arm64
set(VELORIN_CROSS_TRIPLE aarch64-linux-gnu)
set(VELORIN_CROSS_PROCESSOR aarch64)
set(VELORIN_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
