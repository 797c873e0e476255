# Debian packages of the installed components, built with CPack in a build
# directory configured with the install prefix /usr:
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build
#   cpack -G DEB --config build/CPackConfig.cmake -B build/packages
# (scripts/test_packages.sh does this for amd64, arm64 and armhf).
#
#   libvelorin0     the shared library (soname libvelorin.so.0)
#   libvelorin-dev  headers, the libvelorin.so link, CMake package, pkg-config file
#   velorin         the command, its virtual chip, manual page, bash completion,
#                   the udev rule and sysusers file for group i2c
# Their dependencies on the system's libraries come from dpkg-shlibdeps.

set(VELORIN_DEB_REVISION 1 CACHE STRING "Debian revision of the packages (the -N of 0.1.0-N)")
set(VELORIN_DEB_MAINTAINER "velorin developers <velorin-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# The Debian architecture: the cross toolchain's, else the build machine's.
set(VELORIN_DEB_ARCH "")
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64-")
    set(VELORIN_DEB_ARCH arm64)
  elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^arm-.*gnueabihf$")
    set(VELORIN_DEB_ARCH armhf)
  elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64-")
    set(VELORIN_DEB_ARCH amd64)
  endif()
endif()
if(VELORIN_DEB_ARCH STREQUAL "")
  find_program(VELORIN_DPKG dpkg)
  if(VELORIN_DPKG)
    execute_process(COMMAND ${VELORIN_DPKG} --print-architecture OUTPUT_VARIABLE VELORIN_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

# Each package's copyright file and Debian changelog, in its own doc directory.
# EXCLUDE_FROM_ALL: a plain cmake --install leaves them out; the packages'
# component installs take them.
set(VELORIN_DEB_PACKAGES lib:libvelorin0 dev:libvelorin-dev tool:velorin)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
find_program(VELORIN_GZIP gzip)
if(VELORIN_GZIP)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
  execute_process(COMMAND ${VELORIN_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                  OUTPUT_FILE ${changelog})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
endif()
foreach(entry IN LISTS VELORIN_DEB_PACKAGES)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(VELORIN_GZIP)
    install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELORIN_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELORIN_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELORIN_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT VELORIN_DEB_ARCH STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELORIN_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/${VELORIN_PRIVATE_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps analyses the target's programs (DEB_HOST_ARCH) and finds
  # the target's libraries in the cross toolchain's tree, whose packages
  # (libc6-arm64-cross, ...) give their dependencies under their own names;
  # cross_depends.cmake then names the target's packages instead.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack_project.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{DEB_HOST_ARCH} ${VELORIN_DEB_ARCH})\n")
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${root}/lib)
  endforeach()
  set(CPACK_VELORIN_DEB_ARCH ${VELORIN_DEB_ARCH})
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/cross_depends.cmake)
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvelorin${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIB_DESCRIPTION
"driver library for the Bosch BNO055 orientation sensor
velorin brings up, reads and calibrates a Bosch BNO055 9-axis orientation
sensor over Linux's I2C bus (i2c-dev) or a serial port, with background
readers, a timestamped sample stream and the chip's interrupts.

This package has the shared library, with its C++20 and C interfaces.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelorin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"development files of the BNO055 driver library velorin
velorin brings up, reads and calibrates a Bosch BNO055 9-axis orientation
sensor over Linux's I2C bus (i2c-dev) or a serial port.

This package has the C++ and C headers, the CMake package
(find_package(velorin)) and the pkg-config file (velorin).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME velorin)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
"command to bring up, read and calibrate a BNO055 orientation sensor
The velorin command brings up a Bosch BNO055 9-axis orientation sensor on
an I2C bus or a serial port, shows its identity and status, reads it live
(terminal, CSV, JSON), calibrates it and keeps its offsets, and runs its
self-test. It carries a virtual BNO055 (velorin sim, velorin demo, --sim)
for trying it and programs using the sensor without hardware.

A udev rule gives the members of group i2c the I2C bus nodes.")

include(CPack)
