#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include "posix_files.h"
#include "run_guard.h"

// Open file description locks: a second descriptor of this same process
// conflicts with them as another process's would, and they go with the
// description's close.

static bool setRunByteLock(int fd, short type, int command) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(RUN_BYTE_OFFSET);
  lock.l_len = 1;
  int result;
  while ((result = fcntl(fd, command, &lock)) != 0 && errno == EINTR) {
  }
  // A file system without fcntl locks excludes no run elsewhere either.
  return result == 0 || errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP;
}

bool lockedByAnotherProgram(FILE* image) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = static_cast<off_t>(RUN_BYTE_OFFSET);
  return fcntl(fileno(image), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

RunLock waitForOtherRuns(FILE* image) {
  int fd = fileno(image);
  int error = flockError(fd, LOCK_EX);
  if (error != 0) return keepsNoLocks(error) ? RunLocksUnsupported : RunLockFailed;
  // A run of the Windows build holds an fcntl write lock on the run byte; a
  // read lock through this descriptor waits for it, and is given back at
  // once: one that stayed would keep this run's own write lock, taken through
  // the descriptor for writing, waiting.
  if (!setRunByteLock(fd, F_RDLCK, F_OFD_SETLKW) || !setRunByteLock(fd, F_UNLCK, F_OFD_SETLK)) return RunLockFailed;
  return RunLockHeld;
}

// A read lease is refused with EAGAIN exactly while some other process has the
// file open for writing. It is given back at once: while it is held, another
// program's open would wait for it, and the kernel would send us SIGIO, which
// is ignored meanwhile so that it cannot end the run.
bool openForWritingElsewhere(FILE* image) {
  int fd = fileno(image);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  sigaction(SIGIO, &ignore, &previous);
  bool inUse = false;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    // A lease that stayed would bring SIGIO with this run's own open for
    // writing, and keep others' opens waiting: the run goes no further.
    inUse = fcntl(fd, F_SETLEASE, F_UNLCK) != 0;
  } else {
    // EACCES: not the file's owner; EINVAL: no leases here. Nothing to see.
    inUse = errno == EAGAIN;
  }
  sigaction(SIGIO, &previous, nullptr);
  return inUse;
}

bool holdRunByteForWriting(FILE* output) { return setRunByteLock(fileno(output), F_WRLCK, F_OFD_SETLKW); }

// The locks belong to the image's open file descriptions and go with their close.
void releaseRunGuard(FILE* /*image*/) {}
