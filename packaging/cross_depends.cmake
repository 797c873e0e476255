# Run by cpack after it made the packages of a cross build. dpkg-shlibdeps
# took the target's libraries from Debian's cross toolchain packages, whose
# shlibs and symbols files name them as libc6:arm64 or libgcc-s1-arm64-cross;
# on the target they are the packages libc6 and libgcc-s1. This rewrites each
# package's Depends field accordingly, and nothing else. A cross package with
# a shlibs file only (libstdc++6-arm64-cross) gives no version: such a
# dependency gets the major version of the cross package the program was
# linked against (libstdc++6 (>= 12)), as a native build's symbols file gives.
set(arch ${CPACK_VELORIN_DEB_ARCH})

# versioned DEPENDS OUT: each unversioned "name" in DEPENDS that has a cross
# package name-<arch>-cross becomes "name (>= major)".
function(versioned depends out)
  string(REGEX MATCHALL "[^,]+" items "${depends}")
  set(result "")
  foreach(item IN LISTS items)
    string(STRIP "${item}" item)
    if(item MATCHES "^([a-z0-9][a-z0-9+.-]*)$")
      execute_process(COMMAND dpkg-query -W -f=\${Version} ${item}-${arch}-cross
                      OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND version MATCHES "^([0-9]+)")
        set(item "${item} (>= ${CMAKE_MATCH_1})")
      endif()
    endif()
    list(APPEND result "${item}")
  endforeach()
  list(JOIN result ", " result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX MATCH "\nDepends: [^\n]*" depends "\n${control}")
  if(depends)
    string(REGEX REPLACE "-${arch}-cross" "" fixed "${depends}")
    string(REPLACE ":${arch}" "" fixed "${fixed}")
    string(REGEX REPLACE "^\nDepends: " "" list "${fixed}")
    versioned("${list}" list)
    set(fixed "\nDepends: ${list}")
    string(REPLACE "${depends}" "${fixed}" control "\n${control}")
    string(SUBSTRING "${control}" 1 -1 control)
    file(WRITE ${tree}/DEBIAN/control "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
