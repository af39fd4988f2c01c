#include "backup.h"

#include <cstdlib>
#include <cstring>

#include "attributes.h"
#include "run_guard.h"
#include "string_helpers.h"
#include "temporary_file.h"

namespace {

bool copyCheckedImage(FILE* input, FILE* output, const CheckedImage& checked) {
  uint64_t remaining;
  if (!seekToEndAndTell(input, &remaining) || remaining != checked.length || !seekAbsolute(input, 0)) return false;
  unsigned char chunk[BACKUP_CHUNK_SIZE];
  size_t headerBytes = checked.length < HEADER_SIZE ? static_cast<size_t>(checked.length) : HEADER_SIZE;
  bool first = true;
  while (remaining > 0) {
    size_t chunkSize = remaining < BACKUP_CHUNK_SIZE ? static_cast<size_t>(remaining) : BACKUP_CHUNK_SIZE;
    if (!readFully(input, chunk, chunkSize)) return false;
    if (first && memcmp(chunk, checked.header, headerBytes) != 0) return false;
    first = false;
    if (!writeFully(output, chunk, chunkSize)) return false;
    remaining -= chunkSize;
  }
  return true;
}

}  // namespace

bool makeBackup(const PathChar* path, FILE* input, const CheckedImage& checked, GuardedImage* guarded,
                bool* imageTaken) {
  *imageTaken = false;
  if (path == nullptr || input == nullptr) return false;
  uint64_t startPosition;
  if (!currentPosition(input, &startPosition)) return false;

  bool backedUp = false;
  TemporaryFile temporary;
  PathChar* backupPath = appendAsciiSuffix(path, ".bak");
  // A backup whose name the folder cannot hold is refused before anything is
  // written: its temporary copy's name would fit where it does not.
  if (backupPath != nullptr && nameTooLong(backupPath)) {
    free(backupPath);
    backupPath = nullptr;
  }
  // Until it is made like the image, only its creator may open the copy:
  // anyone who could open it meanwhile would keep reading.
  if (backupPath != nullptr && createTemporaryBeside(backupPath, &temporary)) {
    bool copied = makeLikeImage(temporary.stream, input) && copyCheckedImage(input, temporary.stream, checked);
    // The times go on after the last write, which would set them to now, and
    // before the sync, which makes them as durable as the bytes.
    if (copied) takeOverTimes(temporary.stream, imageFacts(guarded));
    bool synced = copied && flushToDisk(temporary.stream);
    // Past the rename the earlier backup is gone: the copy must still be of
    // the image as the run has it.
    if (synced) *imageTaken = !stillGuarded(guarded);
    if (synced && !*imageTaken) {
      backedUp = replaceWithTemporary(&temporary, backupPath);
    } else {
      discardTemporary(&temporary);
    }
  }
  free(backupPath);

  if (!seekAbsolute(input, startPosition)) return false;
  return backedUp;
}
