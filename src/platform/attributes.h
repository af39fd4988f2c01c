#ifndef HULLPEEL_PLATFORM_ATTRIBUTES_H
#define HULLPEEL_PLATFORM_ATTRIBUTES_H

#include <cstdio>

#include "file_access.h"

// Makes the copy's owner and group both the image's, where the system allows
// it; true only if they are now (and on systems without owners). A copy
// given away is open to nobody until setPermissions.
bool takeOverOwnerAndGroup(FILE* copy, const FileFacts& source);
// Sets the copy's permission bits to exactly `permissions`, no umask applied;
// true if the file system now shows them so (and on systems without them).
bool setPermissions(FILE* copy, unsigned permissions);
// Makes the copy its creator's alone: owned by whoever runs this, read and
// write for that owner and nothing for anyone else; false if it may not be.
bool keepForCreatorAlone(FILE* copy);
// Gives the copy the image's times; a write after this would date it anew.
void takeOverTimes(FILE* copy, const FileFacts& source);

// Gives `copy`, a new file still empty that its owner may write, the
// extended attributes of the image open in `source` that are meant for users.
// Attributes the system refuses are left out; the copy is then as a file
// system without them would keep it.
void takeOverUserAttributes(FILE* copy, FILE* source);

// Gives `copy` the access list of the image open in `source`, whole, or none
// where the image has none; false unless that is sure (the list could not be
// read or set, or one the copy inherited from its folder may remain). It
// grants what the image's does only once the copy has the image's owner,
// group and bits.
bool takeOverAccessList(FILE* copy, FILE* source);

// Takes away whatever access list `copy` has; false if one may remain.
bool removeAccessList(FILE* copy);

#endif
