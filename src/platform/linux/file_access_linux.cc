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
    char self[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (int rest = named; count == 0 || rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    size_t at = strlen(self);
    while (count > 0) self[at++] = digits[--count];
    self[at] = 0;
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
