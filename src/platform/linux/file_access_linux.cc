#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "file_access.h"
#include "linux_files.h"

bool truncateToZero(FILE* stream) { return truncateRetried(fileno(stream), 0) == 0; }

bool readFully(FILE* stream, void* buffer, size_t size) { return readRetried(stream, buffer, size); }

bool writeFully(FILE* stream, const void* buffer, size_t size) { return writeRetried(stream, buffer, size); }

// 0600 less the umask, or less what its folder's default access list gives
// its owner: at most read and write for its owner. A default list's other
// entries get nothing, its mask being the group's bits of 0600.
// A file is held against other runs by its flock. Another run may look at
// the new file between its creation and its lock, find the lock free and
// remove it as a leftover: it is this run's only if the name still names it
// once the lock is held. Where no run can take a lock, no run removes a
// leftover either.
FILE* createNewFile(const PathChar* path, bool* alreadyExists) {
  int fd = openRetried(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  *alreadyExists = fd < 0 && errno == EEXIST;
  FILE* stream = unbufferedStream(fd, "wb");
  if (stream == nullptr) {
    if (fd >= 0) unlink(path);
    return nullptr;
  }
  int error = flockError(fileno(stream), LOCK_EX | LOCK_NB);
  // A busy lock is held by a run that is removing the file.
  NameCheck check = error == EWOULDBLOCK ? NamesAnother : namesOpenFile(path, stream);
  if ((error == 0 || keepsNoLocks(error)) && check == NamesTheFile) return stream;
  if (check == NamesAnother) {
    fclose(stream);
    *alreadyExists = true;
  } else {
    // At worst the name is another run's by now, which makes that run fail
    // its own check before its rename: nothing is lost.
    removeOpenFile(stream, path);
  }
  return nullptr;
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
