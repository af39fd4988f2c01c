#ifndef HULLPEEL_IMAGE_STRIP_H
#define HULLPEEL_IMAGE_STRIP_H

#include <cstdint>
#include <cstdio>

#include "file_access.h"
#include "header.h"

// The image as the checks before the backup found it (prepareStrip).
struct CheckedImage {
  uint64_t length;
  unsigned char header[HEADER_SIZE];
};

enum StripPreparation { Prepared, ImageTooShort, NoMemoryForData, OutputNotOpened };

// Makes sure, before anything is written, that the strip can be done: the
// image holds its whole data block, the buffer for it is allocated into
// *dataBuffer, and `output`, the image opened by openSameFileForWriting before
// its header was checked, is there. *checked records the length and header
// found, which the backup must match. What was acquired stays in *dataBuffer
// for the caller to release, on failure too.
StripPreparation prepareStrip(FILE* input, FILE* output, uint32_t dataSize, CheckedImage* checked,
                              unsigned char** dataBuffer);

// Reads the data block from `input` and rewrites `*output` to hold it alone,
// durably; closes *output and sets it to null, whatever the result. False
// means a read, write, sync or close failed. Interrupts are held from the
// truncation on, so that none leaves the image between its two forms; the
// caller releases them once it has said how the run went.
bool stripInPlace(FILE* input, FILE** output, unsigned char* dataBuffer, uint32_t dataSize);

#endif
