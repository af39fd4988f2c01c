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

// One rule: where the copy can have the image's owner and group, it gets
// exactly the image's bits and access list (or none where the image has
// none), and so grants every user what the image grants; otherwise, or
// where any of that fails, it is its creator's alone, who could read and
// write the image. The user attributes go on first, while the copy is still
// its creator's to write, the bits last. False: the copy may be open to
// someone the image keeps out, and must not be used.
bool takeOverAccess(FILE* copy, FILE* input, const FileFacts& facts) {
  takeOverUserAttributes(copy, input);
  if (takeOverOwnerAndGroup(copy, facts) && takeOverAccessList(copy, input) && setPermissions(copy, facts.permissions))
    return true;
  // A list that stays where it could not be removed grants nothing once the
  // bits are 0600: its mask is then empty.
  removeAccessList(copy);
  return keepForCreatorAlone(copy);
}

}  // namespace

bool makeBackup(const PathChar* path, FILE* input, const FileFacts& facts, const CheckedImage& checked,
                GuardedImage* guarded, bool* imageTaken) {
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
  // Until its owner, group and access list are the image's, only its creator
  // may open the copy: anyone who could open it meanwhile would keep reading.
  if (backupPath != nullptr && createTemporaryBeside(backupPath, 0600, input, &temporary)) {
    bool copied = takeOverAccess(temporary.stream, input, facts) && copyCheckedImage(input, temporary.stream, checked);
    // The times go on after the last write, which would set them to now, and
    // before the sync, which makes them as durable as the bytes.
    if (copied) takeOverTimes(temporary.stream, facts);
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
