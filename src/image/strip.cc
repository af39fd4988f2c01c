#include "strip.h"

#include <cstdlib>

#include "backup.h"
#include "header.h"
#include "process.h"

StripPreparation prepareStrip(FILE* input, FILE* output, uint32_t dataSize, CheckedImage* checked,
                              unsigned char** dataBuffer) {
  // The sum is made in 64 bits, so that a large dataSize cannot wrap round and pass.
  if (!seekToEndAndTell(input, &checked->length) || checked->length < static_cast<uint64_t>(HEADER_SIZE) + dataSize ||
      !seekAbsolute(input, 0) || !readFully(input, checked->header, HEADER_SIZE)) {
    return ImageTooShort;
  }
  *dataBuffer = static_cast<unsigned char*>(malloc(dataSize));
  if (*dataBuffer == nullptr) return NoMemoryForData;
  if (output == nullptr) return OutputNotOpened;
  return Prepared;
}

// A chunk at a time, each checked: some file systems take one large write
// only in pieces (FAT through FUSE refuses one of the whole data block), and
// the backup's chunks went through just before.
static bool writeInChunks(FILE* output, const unsigned char* data, uint32_t size) {
  for (uint32_t at = 0; at < size;) {
    size_t chunk = size - at < BACKUP_CHUNK_SIZE ? size - at : BACKUP_CHUNK_SIZE;
    if (!writeFully(output, data + at, chunk)) return false;
    at += static_cast<uint32_t>(chunk);
  }
  return true;
}

// The output may share its file position with the input (Windows), hence the
// seek before the write.
bool stripInPlace(GuardedImage* image, unsigned char* dataBuffer, uint32_t dataSize) {
  FILE* input = imageStream(image);
  FILE* output = rewriteStream(image);
  bool read = seekAbsolute(input, HEADER_SIZE) && readFully(input, dataBuffer, dataSize);
  if (read) holdInterrupts();
  bool written = read && truncateToZero(output) && seekAbsolute(output, 0) &&
                 writeInChunks(output, dataBuffer, dataSize) && flushToDisk(output);
  bool closed = closeRewrite(image);
  return written && closed;
}
