/*
 * Flushes the whole file system holding a descriptor, retrying when a signal interrupts.
 */
#include <errno.h>
#include <unistd.h>

#include "posix_files.h"

bool canSyncFileSystem() { return true; }

bool syncFileSystemOf(int fd) {
  int result;
  while ((result = syncfs(fd)) != 0 && errno == EINTR) {
  }
  return result == 0;
}
