#ifndef HULLPEEL_IMAGE_BACKUP_H
#define HULLPEEL_IMAGE_BACKUP_H

#include <cstdio>

#include "platform.h"

const size_t BACKUP_CHUNK_SIZE = 0x8000;

// Copies the whole of `input` to `path` with ".bak" appended, durably, with
// the permissions, times and where allowed the owner that `facts` gives, and
// leaves the input at the position it had. False means no complete backup.
// With `removeLeftovers` the temporary files that runs killed during their
// backup left behind are removed; only a run that holds the image's lock may
// ask for that, since no other run can be writing one then.
bool makeBackup(const PathChar* path, FILE* input, const FileFacts& facts, bool removeLeftovers);

#endif
