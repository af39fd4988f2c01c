# A Debian package and an RPM from native builds, a zip from the Windows build.
# Two builds of one commit give the same bytes wherever and whenever they are
# made: every time stamp in a package is the changelog's latest entry.
set(CPACK_PACKAGE_NAME hullpeel)
set(CPACK_PACKAGE_VENDOR "hullpeel developers")
set(CPACK_PACKAGE_CONTACT "hullpeel developers <hullpeel@users.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://hullpeel.invalid/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian's extended description keeps its lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
  "hullpeel turns an Apple Disk Copy 4.2 image of a Macintosh floppy disk\n\
into a plain sector image, in place, after writing a byte-for-byte .bak\n\
copy beside it.")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

# The changelog trailer's date as seconds since 1970 (days from the civil
# date, as in Howard Hinnant's algorithm), for SOURCE_DATE_EPOCH.
string(REGEX MATCH ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$"
  epoch_found "${changelog_trailer}")
if(NOT epoch_found)
  message(FATAL_ERROR "CHANGELOG: the trailer line of its latest entry has no time of the form 'Tue, 22 Dec 2026 06:30:00 +0000'")
endif()
list(FIND months ${CMAKE_MATCH_2} epoch_month)
math(EXPR epoch_month "${epoch_month} + 1")
set(epoch_year ${CMAKE_MATCH_3})
if(epoch_month LESS_EQUAL 2)
  math(EXPR epoch_year "${epoch_year} - 1")
  math(EXPR epoch_month "${epoch_month} + 9")
else()
  math(EXPR epoch_month "${epoch_month} - 3")
endif()
math(EXPR epoch_days "${epoch_year} * 365 + ${epoch_year} / 4 - ${epoch_year} / 100 + ${epoch_year} / 400 \
  + (153 * ${epoch_month} + 2) / 5 + ${CMAKE_MATCH_1} - 1 - 719468")
# The offset east of UTC is taken away.
math(EXPR HULLPEEL_SOURCE_DATE_EPOCH "${epoch_days} * 86400 + ${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 \
  + ${CMAKE_MATCH_6} - ${CMAKE_MATCH_7}1 * (${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60)")

# No build's folder in the program (assert and __FILE__ name the source).
foreach(target hullpeel_core hullpeel)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}/=)
endforeach()
if(WIN32)
  # The PE header's time stamp, and the checksum over it, would be the link's.
  target_link_options(hullpeel PRIVATE LINKER:--no-insert-timestamp)
else()
  # Debian's and Fedora's packaging strip the compiler's version notes;
  # crtbegin.o brings one even with -fno-ident, so it goes after the link.
  add_custom_command(TARGET hullpeel POST_BUILD COMMAND ${CMAKE_OBJCOPY} -R .comment $<TARGET_FILE:hullpeel>)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "hullpeel-${PROJECT_VERSION}-win32")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies come from what the binary links: libc alone.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # xz has no time stamp in its header, unlike gzip as libarchive writes it.
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_RPM_PACKAGE_GROUP Applications/File)
  # Folders that Fedora's filesystem package owns.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
  # rpm's changelog names the release; the changes are in the Debian one.
  string(REGEX MATCH "^ -- (.*)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) " changelog_found "${changelog_trailer}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog
    "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${PROJECT_VERSION}-1\n"
    "- The changes are listed in /usr/share/doc/hullpeel/changelog.gz.\n")
  set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
endif()
set(HULLPEEL_UNCOMPRESSED_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/man/hullpeel.1)
configure_file(cmake/CPackOptions.cmake.in CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackOptions.cmake)

include(CPack)
