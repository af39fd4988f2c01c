#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "file_access.h"
#include "linux_files.h"

// tv_nsec is never negative: a moment before the epoch counts up from the
// second before it.
static FileTime fileTimeOf(const struct timespec& time) {
  return FileTime{static_cast<int64_t>(time.tv_sec), static_cast<uint32_t>(time.tv_nsec)};
}

// Opens the regular file at `path` for reading while a lease on it (another
// run's, see run_guard.h) makes an open with O_NONBLOCK fail with
// EWOULDBLOCK: waits for the lease to go. -1 if it is no regular file.
static int openPastLease(const char* path) {
  // An O_PATH descriptor breaks no lease and opens no FIFO; reopened through
  // /proc, it is certainly the regular file it was found to be, and the open
  // without O_NONBLOCK waits for the lease's holder to let go (or for the
  // kernel to take the lease back).
  int named = openRetried(path, O_PATH | O_CLOEXEC);
  if (named < 0) return -1;
  int fd = -1;
  struct stat info;
  if (fstat(named, &info) == 0 && S_ISREG(info.st_mode)) {
    char self[PROC_SELF_PATH_SIZE];
    procSelfPath("fd", named, self);
    fd = openRetried(self, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
  close(named);
  return fd;
}

ImageOpening openImageForReading(const PathChar* path, FILE** stream, FileFacts* facts) {
  *stream = nullptr;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the type
  // is then decided on the opened descriptor, so nothing can swap the file in
  // between. Reads of a regular file ignore O_NONBLOCK, so it may stay set.
  int fd = openRetried(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == EWOULDBLOCK) fd = openPastLease(path);
  if (fd < 0) return ImageNotOpened;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return ImageNotOpened;
  }
  FILE* opened = unbufferedStream(fd, "rb");
  if (opened == nullptr) return ImageNotOpened;
  facts->volume = static_cast<uint64_t>(info.st_dev);
  facts->fileIndex = static_cast<uint64_t>(info.st_ino);
  facts->accessTime = fileTimeOf(info.st_atim);
  facts->modificationTime = fileTimeOf(info.st_mtim);
  // Root may write a file without any write bit.
  facts->writeRefused = (info.st_mode & 0222) == 0;
  *stream = opened;
  return ImageOpened;
}

FILE* openSameFileForWriting(const PathChar* path, FILE* /*input*/, const FileFacts& expected) {
  if (expected.writeRefused) return nullptr;
  // Without O_CREAT a name that has gone stays gone; O_NONBLOCK, as for the
  // input, keeps a FIFO put in the image's place from blocking the open.
  // Read access too: on Linux this description may become the run's only one
  // on the image (see run_guard.h).
  int fd = openRetried(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The bits are looked at again: they may have been taken away since.
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0222) == 0 ||
      static_cast<uint64_t>(info.st_dev) != expected.volume ||
      static_cast<uint64_t>(info.st_ino) != expected.fileIndex) {
    close(fd);
    return nullptr;
  }
  return unbufferedStream(fd, "wb");
}

bool truncateToZero(FILE* stream) { return truncateRetried(fileno(stream), 0) == 0; }

bool readFully(FILE* stream, void* buffer, size_t size) { return readRetried(stream, buffer, size); }

bool writeFully(FILE* stream, const void* buffer, size_t size) { return writeRetried(stream, buffer, size); }

// 0600 less the umask, or less what its folder's default access list gives
// its owner: at most read and write for its owner. A default list's other
// entries get nothing, its mask being the group's bits of 0600.
FILE* createNewFile(const PathChar* path, bool* alreadyExists) {
  int fd = openRetried(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  *alreadyExists = fd < 0 && errno == EEXIST;
  FILE* stream = unbufferedStream(fd, "wb");
  if (stream == nullptr && fd >= 0) unlink(path);
  return stream;
}

TemporaryLock lockTemporaryFile(FILE* stream) {
  int error = flockError(fileno(stream), LOCK_EX | LOCK_NB);
  if (error == 0) return TemporaryLocked;
  if (error == EWOULDBLOCK) return TemporaryLockBusy;
  return keepsNoLocks(error) ? TemporaryLocksUnsupported : TemporaryLockFailed;
}

static RemoveOutcome removeName(const PathChar* path) {
  if (unlink(path) == 0) return Removed;
  return errno == ENOENT ? NothingThere : NotRemoved;
}

RemoveOutcome removeUnlessLocked(const PathChar* path) {
  // Read access is all a lock needs, and all a file made with the image's
  // permissions may grant; O_NOFOLLOW keeps a link from being judged by what
  // it points to, O_NONBLOCK a FIFO from blocking the open.
  int fd = openRetried(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? NothingThere : NotRemoved;
  RemoveOutcome outcome = NotRemoved;
  struct stat opened, named;
  // Holding the lock, this run alone may remove the file; the name is checked
  // once it is held, since another run may have removed the file and put its
  // own in its place while this one was opening it.
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flockError(fd, LOCK_EX | LOCK_NB) == 0 &&
      lstat(path, &named) == 0 && sameFile(named, opened)) {
    outcome = removeName(path);
  }
  close(fd);
  return outcome;
}

// The folder that holds `path`, in a fresh heap string; null when out of memory.
static char* folderOf(const char* path) {
  const char* lastSlash = strrchr(path, '/');
  // No slash: the current folder; a slash only at the start: the root.
  const char* folderStart = lastSlash == nullptr ? "." : path;
  size_t length = lastSlash == nullptr || lastSlash == path ? 1 : static_cast<size_t>(lastSlash - path);
  char* folder = static_cast<char*>(malloc(length + 1));
  if (folder == nullptr) return nullptr;
  memcpy(folder, folderStart, length);
  folder[length] = 0;
  return folder;
}

bool nameTooLong(const PathChar* path) {
  struct stat info;
  return lstat(path, &info) != 0 && errno == ENAMETOOLONG;
}

// A folder's sync makes the names in it durable. -1: the folder cannot be
// opened, as a drop-box folder, which its users may write and search but not
// read.
static int openFolderOf(const char* path) {
  char* folder = folderOf(path);
  if (folder == nullptr) return -1;
  int fd = openRetried(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(folder);
  return fd;
}

static bool syncFolder(int fd) {
  bool synced = fsyncRetried(fd) == 0;
  // Some file systems cannot sync a folder at all; the rename is then as
  // durable as they make it.
  if (!synced && (errno == EINVAL || errno == ENOTSUP)) synced = true;
  bool closed = close(fd) == 0;
  return synced && closed;
}

// Makes every change to the file system that holds `fd` durable, the names in
// its folders included: for a folder that cannot be opened to sync it.
static bool syncFileSystemOf(int fd) { return syncfsRetried(fd) == 0; }

bool replaceWithOpenFile(FILE* stream, const PathChar* from, const PathChar* to) {
  // How the new name is made durable is settled before the rename, while the
  // earlier backup is still there: through the folder, or else through the
  // whole file system that holds the file.
  int folder = openFolderOf(to);
  // rename() replaces the name itself: a symbolic link or a hard link at `to`
  // is unlinked, never followed or written through; a folder makes it fail.
  // The file stays open, and so locked, until it has its new name.
  if (rename(from, to) != 0) {
    unlink(from);
    fclose(stream);
    if (folder >= 0) close(folder);
    return false;
  }
  bool synced = folder >= 0 ? syncFolder(folder) : syncFileSystemOf(fileno(stream));
  bool closed = closeWritten(stream);
  return synced && closed;
}

void removeOpenFile(FILE* stream, const PathChar* path) {
  unlink(path);
  fclose(stream);
}

NameCheck namesOpenFile(const PathChar* path, FILE* stream) {
  struct stat named, opened;
  if (lstat(path, &named) != 0) return errno == ENOENT ? NamesAnother : NameUnknown;
  if (fstat(fileno(stream), &opened) != 0) return NameUnknown;
  return sameFile(named, opened) ? NamesTheFile : NamesAnother;
}

bool seekAbsolute(FILE* stream, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool currentPosition(FILE* stream, uint64_t* position) {
  off_t here = ftello(stream);
  if (here < 0) return false;
  *position = static_cast<uint64_t>(here);
  return true;
}

bool seekToEndAndTell(FILE* stream, uint64_t* length) {
  if (fseeko(stream, 0, SEEK_END) != 0) return false;
  return currentPosition(stream, length);
}

bool flushToDisk(FILE* stream) {
  if (fflush(stream) != 0) return false;
  return fsyncRetried(fileno(stream)) == 0;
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
