#ifndef HULLPEEL_PLATFORM_ATTRIBUTES_H
#define HULLPEEL_PLATFORM_ATTRIBUTES_H

#include <cstdio>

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
