# Run by cpack on the installed files before it packs them into an RPM.
if(CPACK_GENERATOR STREQUAL "RPM")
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
