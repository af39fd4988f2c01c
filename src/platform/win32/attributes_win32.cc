#include <windows.h>

#include "attributes.h"
#include "win32_files.h"

// A new file's owner is its creator, and Windows lets no ordinary process
// hand it over; the access a copy may have is its DACL, set by createNewFile.
bool takeOverOwnerAndGroup(FILE* /*copy*/, const FileFacts& /*source*/) { return true; }

// Windows keeps no permission bits: a file's access is its DACL alone.
bool setPermissions(FILE* /*copy*/, unsigned /*permissions*/) { return true; }

// The copy was made its creator's alone where it could not have the image's
// access (createNewFile); nothing after that can fail here.
bool keepForCreatorAlone(FILE* /*copy*/) { return true; }

void takeOverTimes(FILE* copy, const FileFacts& source) {
  // The times are the file system's to refuse, which leaves the backup as it
  // was made.
  FILETIME creation = fileTimeOf(source.creationTime);
  FILETIME access = fileTimeOf(source.accessTime);
  FILETIME modification = fileTimeOf(source.modificationTime);
  SetFileTime(handleOf(copy), &creation, &access, &modification);
}

// Windows keeps no other attributes a backup must carry, and the copy's
// access is settled when it is created (createNewFile).
void takeOverUserAttributes(FILE* /*copy*/, FILE* /*source*/) {}

bool takeOverAccessList(FILE* /*copy*/, FILE* /*source*/) { return true; }

bool removeAccessList(FILE* /*copy*/) { return true; }
