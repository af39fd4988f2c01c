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

// Hands the empty copy what it keeps of the image, in an order in which it is
// never open to more than the image: the owner and group first; then the
// extended attributes while it is still the owner's alone, and the access
// list, which where the group is another names the image's group in place of
// the copy's; last the permission bits, less the umask, that go with that
// list. A copy whose list could not be made as the image's is its owner's
// alone. Without a list, a group that is not the image's gets nothing, and
// others only what the image grants both its group and others: its group's
// members are others on the copy.
void takeOverAccess(FILE* copy, FILE* input, const FileFacts& facts) {
  bool groupTakenOver = takeOverOwnerAndGroup(copy, facts);
  unsigned permissions = facts.permissions;
  AccessListOutcome list = takeOverAttributes(copy, input, facts, groupTakenOver, &permissions);
  if (list == AccessListNotTakenOver) permissions = facts.permissions & 0700u;
  if (list == AccessListUnavailable)
    permissions = (facts.permissions & 0700u) | (facts.permissions & facts.permissions >> 3 & 07u);
  setPermissions(copy, permissions);
}

}  // namespace

bool makeBackup(const PathChar* path, FILE* input, const FileFacts& facts, const CheckedImage& checked, bool othersWait,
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
  // Until its owner, group and access list are the image's, only its creator
  // may open the copy: anyone who could open it meanwhile would keep reading.
  if (backupPath != nullptr && createTemporaryBeside(backupPath, facts.permissions & 0700, input, &temporary)) {
    takeOverAccess(temporary.stream, input, facts);
    bool copied = copyCheckedImage(input, temporary.stream, checked);
    // The times go on after the last write, which would set them to now, and
    // before the sync, which makes them as durable as the bytes.
    if (copied) takeOverTimes(temporary.stream, facts);
    bool synced = copied && flushToDisk(temporary.stream);
    // Past the rename the earlier backup is gone: the copy must still be of
    // the image as the run has it.
    if (synced) *imageTaken = !stillGuarded(input, othersWait);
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
