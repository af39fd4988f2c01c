# Run by cpack on the installed files before it packs them into a Debian
# package or an RPM.
if(CPACK_GENERATOR STREQUAL "DEB")
  # lintian reads a package's overrides from the package itself; they serve
  # nothing on an installed system, so `cmake --install` leaves them out.
  set(overrides ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides)
  file(MAKE_DIRECTORY ${overrides})
  file(CHMOD ${overrides}/.. ${overrides} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/hullpeel.lintian-overrides ${overrides}/hullpeel)
  file(CHMOD ${overrides}/hullpeel PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # The manual page is compressed as rpmlint expects, and as rpmbuild's
  # brp-compress redoes it with the COMPRESS the options file sets (Debian's
  # brp-compress fails under dash and leaves every page as it finds it).
  file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
  foreach(path IN LISTS staged)
    if(path MATCHES "/man1/hullpeel\\.1\\.gz$")
      file(REMOVE ${path})
      string(REGEX REPLACE "\\.gz$" "" path ${path})
      execute_process(COMMAND bzip2 -9c ${HULLPEEL_UNCOMPRESSED_MAN_PAGE} OUTPUT_FILE ${path}.bz2
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endif()
