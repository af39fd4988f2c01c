#ifndef HULLPEEL_IMAGE_STRIP_H
#define HULLPEEL_IMAGE_STRIP_H

#include <cstdint>
#include <cstdio>

#include "file_access.h"
#include "header.h"
#include "run_guard.h"

// The image as the checks before the backup found it (prepareStrip).
struct CheckedImage {
  uint64_t length;
  unsigned char header[HEADER_SIZE];
};

enum StripPreparation { Prepared, ImageTooShort, NoMemoryForData, OutputNotOpened };

// Makes sure, before anything is written, that the strip can be done: the
// image holds its whole data block, the buffer for it is allocated into
// *dataBuffer, and `output`, the image's stream for its rewrite (null unless
// the guard allows the rewrite), is there. *checked records the length and header
// found, which the backup must match. What was acquired stays in *dataBuffer
// for the caller to release, on failure too.
StripPreparation prepareStrip(FILE* input, FILE* output, uint32_t dataSize, CheckedImage* checked,
                              unsigned char** dataBuffer);

// Reads the data block from the guarded image and rewrites the image to hold
// it alone, durably, through its rewrite stream, which it closes whatever the
// result. False means a read, write, sync or close failed. Interrupts, and
// the terminal's stop signals, are held from before the truncation on, so
// that none leaves the image between its two forms or stops the run in the
// middle of it; the caller releases them once it has said how the run went.
bool stripInPlace(GuardedImage* image, unsigned char* dataBuffer, uint32_t dataSize);

#endif
