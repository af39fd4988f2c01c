#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "posix_files.h"

int openPastLease(const char* path) {
  // An O_PATH descriptor breaks no lease and opens no FIFO; reopened through
  // /proc, it is certainly the regular file it was found to be, and the open
  // without O_NONBLOCK waits for the lease's holder to let go (or for the
  // kernel to take the lease back).
  int named = open(path, O_PATH | O_CLOEXEC);
  if (named < 0) return -1;
  int fd = -1;
  struct stat info;
  if (fstat(named, &info) == 0 && S_ISREG(info.st_mode)) {
    char self[48] = "/proc/self/fd/";
    size_t at = strlen(self);
    self[at + formatDecimal(static_cast<unsigned long>(named), self + at)] = 0;
    while ((fd = open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
  }
  close(named);
  return fd;
}

bool canSyncFileSystem() { return true; }

bool syncFileSystemOf(int fd) {
  int result;
  while ((result = syncfs(fd)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

bool closeWritten(FILE* stream) {
  if (fflush(stream) != 0) {
    fclose(stream);
    return false;
  }
  // Linux frees the descriptor whatever close answers: EINTR (a signal while
  // a FUSE daemon flushes) leaves nothing to retry, and the bytes were synced
  // before.
  return fclose(stream) == 0 || errno == EINTR;
}
