#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

PathChar** obtainArgumentList(int argc, char** argv, int* count) {
  // argv already carries every name the kernel was given, byte for byte.
  *count = argc;
  return argv;
}

void releaseArgumentList(PathChar** /*list*/) {}

static int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

static struct timespec timespecOf(int64_t nanoseconds) {
  struct timespec time;
  time.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  time.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  if (time.tv_nsec < 0) {
    time.tv_nsec += 1000000000;
    time.tv_sec -= 1;
  }
  return time;
}

FILE* openImageForReading(const PathChar* path, FileFacts* facts) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the type
  // is then decided on the opened descriptor, so nothing can swap the file in
  // between. Reads of a regular file ignore O_NONBLOCK, so it may stay set.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE* stream = unbuffered(fdopen(fd, "rb"));
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  facts->volume = static_cast<uint64_t>(info.st_dev);
  facts->fileIndex = static_cast<uint64_t>(info.st_ino);
  facts->permissions = static_cast<unsigned>(info.st_mode & 0777);
  facts->owner = static_cast<unsigned>(info.st_uid);
  facts->group = static_cast<unsigned>(info.st_gid);
  facts->accessTime = nanoseconds(info.st_atim);
  facts->modificationTime = nanoseconds(info.st_mtim);
  facts->creationTime = 0;
  // Write protection is looked at on the descriptor for writing.
  facts->writeRefused = false;
  return stream;
}

static FILE* streamForWriting(int fd) {
  if (fd < 0) return nullptr;
  FILE* stream = unbuffered(fdopen(fd, "wb"));
  if (stream == nullptr) close(fd);
  return stream;
}

// The byte the Windows build locks (see there); holding it here too makes runs
// in either environment wait for each other, also under Wine, which turns a
// LockFileEx through a handle with write access into an fcntl write lock.
static const off_t RUN_LOCK_OFFSET = static_cast<off_t>(0x7FFFFFFFFFFFFFF0);

static bool setRunLock(int fd, short type, int command) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = RUN_LOCK_OFFSET;
  lock.l_len = 1;
  int result;
  while ((result = fcntl(fd, command, &lock)) != 0 && errno == EINTR) {
  }
  // A file system without fcntl locks excludes no run elsewhere either.
  return result == 0 || errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP;
}

// True when another program holds an fcntl lock on any of the image's bytes,
// as emulators that mount it do; our runs lock only RUN_LOCK_OFFSET.
static bool lockedByAnotherProgram(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = RUN_LOCK_OFFSET;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

static void sleepMilliseconds(long milliseconds) {
  struct timespec interval = {0, milliseconds * 1000000};
  while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

// A read lease is refused with EAGAIN exactly while some other process has the
// file open for writing. It is given back at once: while it is held, another
// program's open would wait for it, and the kernel would send us SIGIO, which
// is ignored meanwhile so that it cannot end the run. A Windows run that has
// just let go of its lock closes the image a moment later, hence the retries.
static bool openForWritingElsewhere(int fd) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  sigaction(SIGIO, &ignore, &previous);
  bool inUse = false;
  for (long wait = 10;; wait *= 2) {
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      // A lease that stayed would bring SIGIO with this run's own open for
      // writing, and keep others' opens waiting: the run goes no further.
      inUse = fcntl(fd, F_SETLEASE, F_UNLCK) != 0;
      break;
    }
    // EACCES: not the file's owner; EINVAL: no leases here. Nothing to see.
    if (errno != EAGAIN) break;
    if (wait > 640) {
      inUse = true;
      break;
    }
    sleepMilliseconds(wait);
  }
  sigaction(SIGIO, &previous, nullptr);
  return inUse;
}

FILE* openSameFileForWriting(const PathChar* path, FILE* input, const FileFacts& expected) {
  // The probe must come before this run's own descriptor for writing exists,
  // which would count as a writer too.
  if (expected.writeRefused || openForWritingElsewhere(fileno(input))) return nullptr;
  // Without O_CREAT a name that has gone stays gone; O_NONBLOCK, as for the
  // input, keeps a FIFO put in the image's place from blocking the open.
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Root may write a file without any write bit; whoever took them all away
  // meant it to stay as it is.
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0222) == 0 ||
      static_cast<uint64_t>(info.st_dev) != expected.volume ||
      static_cast<uint64_t>(info.st_ino) != expected.fileIndex || !setRunLock(fd, F_WRLCK, F_OFD_SETLKW)) {
    close(fd);
    return nullptr;
  }
  return streamForWriting(fd);
}

bool truncateToZero(FILE* stream) { return ftruncate(fileno(stream), 0) == 0; }

LockOutcome lockExclusively(FILE* stream) {
  int fd = fileno(stream);
  int result;
  while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    // File systems that keep no locks answer so. NFS takes flock for a write
    // lock on the whole file, which a descriptor open for reading cannot hold:
    // EBADF, on a descriptor that is certainly open.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL || errno == EBADF) {
      return LocksUnsupported;
    }
    return LockFailed;
  }
  // flock and fcntl locks ignore each other: another program's fcntl lock is
  // looked for, and not waited for, since it may be held for as long as the
  // program runs.
  if (lockedByAnotherProgram(fd)) return LockInUse;
  // A run of the Windows build holds an fcntl write lock on the run's byte; a
  // read lock through this descriptor waits for it, and is given back at once:
  // the write lock is taken on the descriptor for writing, which conflicts
  // with a lock of this one.
  // A read lock that stayed would keep this run's own write lock waiting.
  if (!setRunLock(fd, F_RDLCK, F_OFD_SETLKW) || !setRunLock(fd, F_UNLCK, F_OFD_SETLK)) return LockFailed;
  return LockHeld;
}

// The lock belongs to the stream's open file description and goes with its close.
void releaseLock(FILE* /*stream*/) {}

FILE* createNewFile(const PathChar* path, unsigned permissions, bool* alreadyExists) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(permissions & 0777));
  *alreadyExists = fd < 0 && errno == EEXIST;
  FILE* stream = streamForWriting(fd);
  if (stream == nullptr && fd >= 0) unlink(path);
  return stream;
}

void takeOverTimesAndOwner(FILE* stream, const FileFacts& source) {
  int fd = fileno(stream);
  struct timespec times[2] = {timespecOf(source.accessTime), timespecOf(source.modificationTime)};
  // Both calls are the file system's to refuse (exFAT keeps no owner, say);
  // a refusal leaves the backup as it was made.
  if (futimens(fd, times) != 0) {
  }
  // Only a privileged process may give a file away; for anyone else this
  // fails where the owner differs, and the backup keeps its creator's.
  struct stat made;
  if (fstat(fd, &made) == 0 && made.st_uid == source.owner && made.st_gid == source.group) return;
  if (fchown(fd, static_cast<uid_t>(source.owner), static_cast<gid_t>(source.group)) != 0) {
  }
}

static bool syncFolderOf(const char* path) {
  const char* lastSlash = nullptr;
  for (const char* at = path; *at != 0; ++at) {
    if (*at == '/') lastSlash = at;
  }
  // No slash: the current folder; a slash only at the start: the root.
  const char* folderStart = lastSlash == nullptr ? "." : path;
  size_t length = lastSlash == nullptr || lastSlash == path ? 1 : static_cast<size_t>(lastSlash - path);
  char* folder = static_cast<char*>(malloc(length + 1));
  if (folder == nullptr) return false;
  memcpy(folder, folderStart, length);
  folder[length] = 0;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(folder);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  // Some file systems cannot sync a folder at all; the rename is then as
  // durable as they make it.
  if (!synced && (errno == EINVAL || errno == ENOTSUP)) synced = true;
  bool closed = close(fd) == 0;
  return synced && closed;
}

bool replaceFile(FILE* stream, const PathChar* from, const PathChar* to) {
  if (fclose(stream) != 0) return false;
  // rename() replaces the name itself: a symbolic link or a hard link at `to`
  // is unlinked, never followed or written through; a folder makes it fail.
  if (rename(from, to) != 0) return false;
  return syncFolderOf(to);
}

RemoveOutcome removeName(const PathChar* path) {
  if (unlink(path) == 0) return Removed;
  return errno == ENOENT ? NothingThere : NotRemoved;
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
  return fsync(fileno(stream)) == 0;
}

static struct termios savedTerminal;

static void restoreTerminalAndRaise(int signalNumber) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

static void waitForOneByte() {
  unsigned char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
}

static void waitForKeyPress() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    waitForOneByte();
    return;
  }
  // A key press arrives at once only without line editing; echo is off so the
  // key does not land on the screen. A signal must not leave the terminal so.
  struct termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  void (*previousInterrupt)(int) = signal(SIGINT, restoreTerminalAndRaise);
  void (*previousTerminate)(int) = signal(SIGTERM, restoreTerminalAndRaise);
  void (*previousHangup)(int) = signal(SIGHUP, restoreTerminalAndRaise);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    waitForOneByte();
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  } else {
    waitForOneByte();
  }
  signal(SIGINT, previousInterrupt);
  signal(SIGTERM, previousTerminate);
  signal(SIGHUP, previousHangup);
}

void pauseForKey() {
  fputs("Press any key to continue . . . ", stdout);
  fflush(stdout);
  waitForKeyPress();
  putchar('\n');
  fflush(stdout);
}
