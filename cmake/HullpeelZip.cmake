# Run by cpack on the zip it made. Its archive writer takes the files in the
# order the file system lists them, which differs between file systems (and
# between ext4 file systems); the zip is made again with the names sorted.
# cmake's archive writer gives each file the time SOURCE_DATE_EPOCH names.
file(GLOB_RECURSE staged RELATIVE ${CPACK_TOPLEVEL_DIRECTORY} ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
list(SORT staged)
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE ${zip})
  execute_process(COMMAND ${HULLPEEL_CMAKE_COMMAND} -E tar cf ${zip} --format=zip
      -- ${staged}
    WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
