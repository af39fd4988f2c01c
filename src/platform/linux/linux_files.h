#ifndef HULLPEEL_PLATFORM_LINUX_LINUX_FILES_H
#define HULLPEEL_PLATFORM_LINUX_LINUX_FILES_H

// What the Linux files share with each other; not for callers outside
// src/platform.

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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

// The calls that move the image's and the backup's bytes, each retried while
// a signal interrupts it: the run's own handlers restart them, but a FUSE
// daemon that honours interrupts answers EINTR to an interrupted request even
// so. fread and fwrite hand back what they moved before the failed call and
// mark the stream; the loops clear the mark and go on from there, the stream
// keeping its position.
inline bool readRetried(FILE* stream, void* buffer, size_t size) {
  unsigned char* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    size_t count = fread(at, 1, size, stream);
    at += count;
    size -= count;
    // Short without an error: the file ended first.
    if (size > 0 && (!ferror(stream) || errno != EINTR)) return false;
    clearerr(stream);
  }
  return true;
}

inline bool writeRetried(FILE* stream, const void* buffer, size_t size) {
  const unsigned char* at = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    size_t count = fwrite(at, 1, size, stream);
    at += count;
    size -= count;
    if (size > 0 && (!ferror(stream) || errno != EINTR)) return false;
    clearerr(stream);
  }
  return true;
}

inline int truncateRetried(int fd, off_t length) {
  int result;
  while ((result = ftruncate(fd, length)) != 0 && errno == EINTR) {
  }
  return result;
}

inline int fsyncRetried(int fd) {
  int result;
  while ((result = fsync(fd)) != 0 && errno == EINTR) {
  }
  return result;
}

// File systems that keep no locks answer so. NFS takes flock for a write lock
// on the whole file, which a descriptor open for reading cannot hold: EBADF,
// on a descriptor that is certainly open.
inline bool keepsNoLocks(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == EBADF;
}

#endif
