#ifndef HULLPEEL_PLATFORM_POSIX_POSIX_FILES_H
#define HULLPEEL_PLATFORM_POSIX_POSIX_FILES_H

// What the POSIX files share with each other and with the files of the
// systems built on them; not for callers outside src/platform.

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>

#include "file_access.h"

inline bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// flock, retried while a signal interrupts it; 0 or the error.
inline int flockError(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// File systems that keep no locks answer so. NFS takes flock for a write lock
// on the whole file, which a descriptor open for reading cannot hold: EBADF,
// on a descriptor that is certainly open.
inline bool keepsNoLocks(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == EBADF;
}

// Opens the regular file at `path` for reading while a lease on it (another
// run's, see run_guard.h) makes an open with O_NONBLOCK fail with
// EWOULDBLOCK: waits for the lease to go. -1 if it is no regular file.
int openPastLease(const char* path);

// The file's access and modification times, as each system keeps them in
// its struct stat.
void takeTimesOf(const struct stat& info, FileFacts* facts);

#endif
