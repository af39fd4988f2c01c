#ifndef HULLPEEL_PLATFORM_ATTRIBUTES_H
#define HULLPEEL_PLATFORM_ATTRIBUTES_H

#include <cstdio>

#include "file_access.h"

// The copy of an image made beside it keeps, besides its bytes, what each
// system keeps of a file: its access by the rule stated at the top of each
// system's file, and its times.

// Gives `copy`, a new file still empty that createNewFile made its creator's
// alone, what this system keeps of the image open in `image` but for the
// times that writing the copy changes. False: the copy may be open to
// someone the image keeps out, and must not be used.
bool makeLikeImage(FILE* copy, FILE* image);

// Gives the copy the image's access and modification times (`facts`, of the
// image as it was opened, before reading it could date it): the one step
// after the last write, which would date the copy anew.
void takeOverTimes(FILE* copy, const FileFacts& facts);

#endif
