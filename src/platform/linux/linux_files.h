#ifndef HULLPEEL_PLATFORM_LINUX_LINUX_FILES_H
#define HULLPEEL_PLATFORM_LINUX_LINUX_FILES_H

// What the Linux files share with each other; not for callers outside
// src/platform.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "string_helpers.h"

// Room for "/proc/self/<entry>/<fd>" with any descriptor.
const size_t PROC_SELF_PATH_SIZE = 48;
// The path of descriptor `fd` of this process in /proc/self's `entry` ("fd",
// "fdinfo") at `out`, PROC_SELF_PATH_SIZE characters.
inline void procSelfPath(const char* entry, int fd, char* out) {
  const char* const parts[] = {"/proc/self/", entry, "/"};
  size_t at = 0;
  for (const char* part : parts) {
    size_t length = strlen(part);
    memcpy(out + at, part, length);
    at += length;
  }
  out[at + formatDecimal(static_cast<unsigned long>(fd), out + at)] = 0;
}

inline bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A stream on `fd` without a buffer of its own (see file_access.h); null, with
// `fd` closed, if it cannot be made, and for a descriptor of -1.
inline FILE* unbufferedStream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// Every call of the Linux files that a signal can interrupt goes through
// these, each tried again where it stopped for as long as EINTR is the
// answer: the run's own handlers restart the calls, but a FUSE daemon that
// honours interrupts answers EINTR to an interrupted request even so, and a
// signal that comes while a call waits (an open that breaks a lease, a lock
// another run holds) may end the wait without restarting it.

inline int openRetried(const char* path, int flags, mode_t permissions = 0) {
  int fd;
  while ((fd = open(path, flags, permissions)) < 0 && errno == EINTR) {
  }
  return fd;
}

// flock; 0 or the error.
inline int flockError(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// fcntl's lock commands (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK); 0 or the
// error.
inline int lockError(int fd, int command, struct flock* lock) {
  while (fcntl(fd, command, lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The calls that move the image's and the backup's bytes. fread and fwrite
// hand back what they moved before the failed call and mark the stream; the
// loops clear the mark and go on from there, the stream keeping its position.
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

inline int syncfsRetried(int fd) {
  int result;
  while ((result = syncfs(fd)) != 0 && errno == EINTR) {
  }
  return result;
}

// A read of what is there, at most `size` bytes, from a descriptor without a
// stream (a key press); the count, or -1.
inline ssize_t readSomeRetried(int fd, void* buffer, size_t size) {
  ssize_t count;
  while ((count = read(fd, buffer, size)) < 0 && errno == EINTR) {
  }
  return count;
}

inline int pollRetried(struct pollfd* descriptors, nfds_t count, int timeoutMilliseconds) {
  int ready;
  while ((ready = poll(descriptors, count, timeoutMilliseconds)) < 0 && errno == EINTR) {
  }
  return ready;
}

// Sleeps for the whole of `interval`, the time a signal took away included.
inline void sleepRetried(struct timespec interval) {
  while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

// File systems that keep no locks, flock's or fcntl's, answer so. NFS takes
// flock for a write lock on the whole file, which a descriptor open for
// reading cannot hold: EBADF, on a descriptor that is certainly open. (The
// run byte's fcntl locks are only ever asked of a descriptor whose access
// allows them, so EBADF comes from the file system there too.)
inline bool keepsNoLocks(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == EBADF;
}

#endif
