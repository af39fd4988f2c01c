#ifndef HULLPEEL_IMAGE_BACKUP_H
#define HULLPEEL_IMAGE_BACKUP_H

#include <cstdint>
#include <cstdio>

#include "file_access.h"
#include "run_guard.h"
#include "strip.h"

const size_t BACKUP_CHUNK_SIZE = 0x8000;

// Copies the whole of `input`, the image that `guarded` holds, to `path` with
// ".bak" appended, durably, with the image's times as it was opened and its
// access where it can have the image's owner and group (else its creator's
// alone), and leaves the input at the position it had. False means no
// complete backup, and then the backup is as it was. A copy that is not
// exactly as long as `checked` says, or does not begin with its header, is
// not a copy of the image that was checked (another program changed it
// since) and never replaces the backup. Nor does one made while the image
// stopped being the run's (stillGuarded): then *imageTaken is true.
// Temporary files that killed runs left behind are removed on the way.
bool makeBackup(const PathChar* path, FILE* input, const CheckedImage& checked, GuardedImage* guarded,
                bool* imageTaken);

#endif
