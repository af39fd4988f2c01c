#ifndef HULLPEEL_PLATFORM_ATTRIBUTES_H
#define HULLPEEL_PLATFORM_ATTRIBUTES_H

#include <cstdio>

// Gives `copy`, a new file still empty, the extended attributes of the image
// open in `source` that are meant for users, then the image's access list,
// or none at all when the image has none or when `withAccessList` is false: a
// list the copy inherited from its folder never stays. Attributes the system
// refuses are left out; the copy is then as a file system without them would
// keep it.
void takeOverAttributes(FILE* copy, FILE* source, bool withAccessList);

#endif
