# Shared part of the cross toolchain files: Debian's cross compilers
# (crossbuild-essential-<arch>) for VELORIN_CROSS_TRIPLE, the target's
# libraries from /usr/<triple>, and qemu-user as the emulator that runs the
# target's programs (ctest, GoogleTest's test discovery) when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VELORIN_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${VELORIN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELORIN_CROSS_TRIPLE}-g++)
set(VELORIN_CROSS_SYSROOT /usr/${VELORIN_CROSS_TRIPLE})

# Look for the target's libraries and packages only in its own tree, and for
# programs only on the build machine.
set(CMAKE_FIND_ROOT_PATH ${VELORIN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config too: only the target's own .pc files (Debian's multiarch packages).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VELORIN_CROSS_TRIPLE}/pkgconfig:${VELORIN_CROSS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(VELORIN_QEMU ${VELORIN_QEMU_NAME})
if(VELORIN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELORIN_QEMU} -L ${VELORIN_CROSS_SYSROOT})
endif()
