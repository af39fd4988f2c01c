# A Debian package from native builds, a zip from the Windows build.
set(CPACK_PACKAGE_NAME hullpeel)
set(CPACK_PACKAGE_VENDOR "hullpeel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian's extended description keeps its lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "hullpeel turns an Apple Disk Copy 4.2 image of a Macintosh floppy disk\n\
into a plain sector image, in place, after writing a byte-for-byte .bak\n\
copy beside it.")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "hullpeel-${PROJECT_VERSION}-win32")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "hullpeel developers <hullpeel@users.invalid>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies come from what the binary links: libc alone.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
