#include <windows.h>

#include "attributes.h"
#include "win32_files.h"

// A new file's owner is its creator, and Windows lets no ordinary process
// hand it over; the access a copy may have is its DACL, set by createNewFile.
bool takeOverOwnerAndGroup(FILE* /*copy*/, const FileFacts& /*source*/) { return true; }

// Windows keeps no permission bits: a file's access is its DACL alone.
void setPermissions(FILE* /*copy*/, unsigned /*permissions*/) {}

void takeOverTimes(FILE* copy, const FileFacts& source) {
  // The times are the file system's to refuse, which leaves the backup as it
  // was made.
  FILETIME creation = fileTimeOf(source.creationTime);
  FILETIME access = fileTimeOf(source.accessTime);
  FILETIME modification = fileTimeOf(source.modificationTime);
  SetFileTime(handleOf(copy), &creation, &access, &modification);
}

// The copy is created with the image's security descriptor (createNewFile),
// and Windows keeps no other attributes a backup must carry.
AccessListOutcome takeOverAttributes(FILE* /*copy*/, FILE* /*source*/, const FileFacts& image, bool /*groupTakenOver*/,
                                     unsigned* permissions) {
  *permissions = image.permissions;
  return AccessListAsImage;
}
