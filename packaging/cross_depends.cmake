# Run by cpack after it made the packages of a cross build. dpkg-shlibdeps
# took the target's libraries from Debian's cross toolchain packages, whose
# shlibs and symbols files name them as libc6:arm64 or libgcc-s1-arm64-cross;
# on the target they are the packages libc6 and libgcc-s1. This rewrites each
# package's Depends field accordingly, and nothing else.
set(arch ${CPACK_VELORIN_DEB_ARCH})
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX MATCH "\nDepends: [^\n]*" depends "\n${control}")
  if(depends)
    string(REGEX REPLACE "-${arch}-cross" "" fixed "${depends}")
    string(REPLACE ":${arch}" "" fixed "${fixed}")
    string(REPLACE "${depends}" "${fixed}" control "\n${control}")
    string(SUBSTRING "${control}" 1 -1 control)
    file(WRITE ${tree}/DEBIAN/control "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
