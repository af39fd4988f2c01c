#include "backup.h"

#include <cstdlib>

namespace {

bool copyWholeStream(FILE* input, FILE* output) {
  uint64_t remaining;
  if (!seekToEndAndTell(input, &remaining) || !seekAbsolute(input, 0)) return false;
  unsigned char chunk[BACKUP_CHUNK_SIZE];
  while (remaining > 0) {
    size_t chunkSize = remaining < BACKUP_CHUNK_SIZE ? static_cast<size_t>(remaining) : BACKUP_CHUNK_SIZE;
    if (fread(chunk, 1, chunkSize, input) != chunkSize) return false;
    if (fwrite(chunk, 1, chunkSize, output) != chunkSize) return false;
    remaining -= chunkSize;
  }
  return true;
}

}  // namespace

bool makeBackup(const PathChar* path, FILE* input, const FileFacts& facts, bool removeLeftovers) {
  if (path == nullptr || input == nullptr) return false;
  uint64_t startPosition;
  if (!currentPosition(input, &startPosition)) return false;

  bool backedUp = false;
  PathChar* temporaryPath = nullptr;
  FILE* temporary = nullptr;
  PathChar* backupPath = appendAsciiSuffix(path, ".bak");
  if (backupPath != nullptr)
    temporary = createExclusiveBeside(backupPath, facts.permissions, removeLeftovers, &temporaryPath);
  if (temporary != nullptr) {
    bool copied = copyWholeStream(input, temporary);
    // The times go on after the last write, which would set them to now, and
    // before the sync, which makes them as durable as the bytes.
    if (copied) takeOverTimesAndOwner(temporary, facts);
    bool written = copied && flushToDisk(temporary);
    // replaceFile closes the copy, around its rename as the platform needs.
    backedUp = written ? replaceFile(temporary, temporaryPath, backupPath) : (fclose(temporary), false);
    if (!backedUp) removeName(temporaryPath);
  }
  free(temporaryPath);
  free(backupPath);

  if (!seekAbsolute(input, startPosition)) return false;
  return backedUp;
}
