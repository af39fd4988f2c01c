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

// Hands the empty copy what it keeps of the image, in an order in which it is
// never open to more than the image: the owner and group first; then the
// extended attributes while it is still the owner's alone, and the access
// list, which brings the image's bits with it, but only for the image's own
// group; last the image's bits less the umask, less the group's where the
// group is another.
void takeOverAccess(FILE* copy, FILE* input, const FileFacts& facts) {
  bool groupTakenOver = takeOverOwnerAndGroup(copy, facts);
  takeOverAttributes(copy, input, groupTakenOver);
  setPermissions(copy, groupTakenOver ? facts.permissions : facts.permissions & ~070u);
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
  // Until its owner, group and access list are the image's, only its creator
  // may open the copy: anyone who could open it meanwhile would keep reading.
  if (backupPath != nullptr)
    temporary = createExclusiveBeside(backupPath, facts.permissions & 0700, removeLeftovers, &temporaryPath);
  if (temporary != nullptr) {
    takeOverAccess(temporary, input, facts);
    bool copied = copyWholeStream(input, temporary);
    // The times go on after the last write, which would set them to now, and
    // before the sync, which makes them as durable as the bytes.
    if (copied) takeOverTimes(temporary, facts);
    bool written = copied && flushToDisk(temporary);
    bool closed = fclose(temporary) == 0;
    backedUp = written && closed && replaceFile(temporaryPath, backupPath);
    if (!backedUp) removeName(temporaryPath);
  }
  free(temporaryPath);
  free(backupPath);

  if (!seekAbsolute(input, startPosition)) return false;
  return backedUp;
}
