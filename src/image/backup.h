#ifndef HULLPEEL_IMAGE_BACKUP_H
#define HULLPEEL_IMAGE_BACKUP_H

#include <cstdio>

#include "platform.h"

const size_t BACKUP_CHUNK_SIZE = 0x8000;

// Copies the whole of `input` to `path` with ".bak" appended, durably, and
// leaves the input at the position it had. False means no complete backup.
bool makeBackup(const PathChar* path, FILE* input);

#endif
