#ifndef HULLPEEL_PLATFORM_ATTRIBUTES_H
#define HULLPEEL_PLATFORM_ATTRIBUTES_H

#include <cstdio>

#include "file_access.h"

// Makes the copy's owner and group the image's, each where the system allows
// it; true if its group is now the image's (and on systems without owners).
bool takeOverOwnerAndGroup(FILE* copy, const FileFacts& source);
// Sets the copy's permission bits to `permissions` less the process's umask.
void setPermissions(FILE* copy, unsigned permissions);
// Gives the copy the image's times; a write after this would date it anew.
void takeOverTimes(FILE* copy, const FileFacts& source);

// What became of the copy's access list, which decides the permission bits
// the copy may be given.
enum AccessListOutcome {
  // The copy's list, or its lack of one, grants exactly what the image's
  // access does once the copy has the bits *permissions names.
  AccessListAsImage,
  // The copy's group is not the image's, the image has no list and the copy
  // can be given none: its bits alone must keep out whom the image keeps out.
  AccessListUnavailable,
  // The copy's list could not be made what it must be (it may even keep one
  // inherited from its folder): only its owner may be let in.
  AccessListNotTakenOver,
};

// Gives `copy`, a new file still empty, the extended attributes of the image
// open in `source` that are meant for users, then an access list that lets
// in nobody the image keeps out: the image's own, or none where it has none;
// where the copy's group is not the image's (`groupTakenOver` false), one
// that names the image's group and owner and grants the copy's own group
// nothing. A list the copy inherited from its folder never stays unnoticed.
// Attributes the system refuses are left out; the copy is then as a file
// system without them would keep it.
AccessListOutcome takeOverAttributes(FILE* copy, FILE* source, const FileFacts& image, bool groupTakenOver,
                                     unsigned* permissions);

#endif
