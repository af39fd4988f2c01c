#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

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
  return stream;
}

static FILE* streamForWriting(int fd) {
  if (fd < 0) return nullptr;
  FILE* stream = unbuffered(fdopen(fd, "wb"));
  if (stream == nullptr) close(fd);
  return stream;
}

FILE* openSameFileForWriting(const PathChar* path, const FileFacts& expected) {
  // Without O_CREAT a name that has gone stays gone; O_NONBLOCK, as for the
  // input, keeps a FIFO put in the image's place from blocking the open.
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_dev) != expected.volume ||
      static_cast<uint64_t>(info.st_ino) != expected.fileIndex) {
    close(fd);
    return nullptr;
  }
  return streamForWriting(fd);
}

bool truncateToZero(FILE* stream) { return ftruncate(fileno(stream), 0) == 0; }

static LockOutcome lockOutcome(int operation, int fd) {
  int result;
  while ((result = flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (result == 0) return LockHeld;
  if (errno == EWOULDBLOCK) return LockBusy;
  // File systems that keep no locks answer so. NFS takes flock for a write
  // lock on the whole file, which a descriptor open for reading cannot hold:
  // EBADF, on a descriptor that is certainly open.
  if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL || errno == EBADF) {
    return LocksUnsupported;
  }
  return LockFailed;
}

LockOutcome lockExclusively(FILE* stream) { return lockOutcome(LOCK_EX, fileno(stream)); }

LockOutcome lockExclusivelyNow(FILE* stream) { return lockOutcome(LOCK_EX | LOCK_NB, fileno(stream)); }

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

bool replaceWithOpenFile(FILE* stream, const PathChar* from, const PathChar* to) {
  // rename() replaces the name itself: a symbolic link or a hard link at `to`
  // is unlinked, never followed or written through; a folder makes it fail.
  // The file stays open, and so locked, until it has its new name.
  if (rename(from, to) != 0) {
    unlink(from);
    fclose(stream);
    return false;
  }
  bool synced = syncFolderOf(to);
  bool closed = fclose(stream) == 0;
  return synced && closed;
}

void removeOpenFile(FILE* stream, const PathChar* path) {
  unlink(path);
  fclose(stream);
}

static bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

NameCheck namesOpenFile(const PathChar* path, FILE* stream) {
  struct stat named, opened;
  if (lstat(path, &named) != 0) return errno == ENOENT ? NamesAnother : NameUnknown;
  if (fstat(fileno(stream), &opened) != 0) return NameUnknown;
  return sameFile(named, opened) ? NamesTheFile : NamesAnother;
}

RemoveOutcome removeName(const PathChar* path) {
  if (unlink(path) == 0) return Removed;
  return errno == ENOENT ? NothingThere : NotRemoved;
}

RemoveOutcome removeUnlessLocked(const PathChar* path) {
  // Read access is all a lock needs, and all a file made with the image's
  // permissions may grant; O_NOFOLLOW keeps a link from being judged by what
  // it points to, O_NONBLOCK a FIFO from blocking the open.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? NothingThere : NotRemoved;
  RemoveOutcome outcome = NotRemoved;
  struct stat opened, named;
  // Holding the lock, this run alone may remove the file; the name is checked
  // once it is held, since another run may have removed the file and put its
  // own in its place while this one was opening it.
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && lockOutcome(LOCK_EX | LOCK_NB, fd) == LockHeld &&
      lstat(path, &named) == 0 && sameFile(named, opened)) {
    outcome = removeName(path);
  }
  close(fd);
  return outcome;
}

// What an interrupt must undo. The handler may run in the middle of anything,
// malloc and stdio included, so it makes only async-signal-safe calls
// (tcsetattr, lstat, unlink, signal, raise) on values prepared beforehand: the
// path, borrowed from the caller, and the identity of the file it must name.
static const int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
static volatile sig_atomic_t removalArmed = 0;
static const char* removalPath = nullptr;
static struct stat removalFile;
static volatile sig_atomic_t terminalSaved = 0;
static struct termios savedTerminal;
static bool handlersInstalled = false;
static bool interruptsHeld = false;

static void onInterrupt(int signalNumber) {
  if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  if (removalArmed) {
    struct stat named;
    // Once renamed, the name may be another run's new file already.
    if (lstat(removalPath, &named) == 0 && sameFile(named, removalFile)) unlink(removalPath);
  }
  // The signal is blocked while its handler runs: raised again with its
  // default action, it ends the process as soon as the handler returns, so
  // that whoever started the run sees it ended by the signal.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

static sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : INTERRUPTS) sigaddset(&set, signalNumber);
  return set;
}

static void installInterruptHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  // One handler at a time: a second interrupt waits for the first to end the run.
  action.sa_mask = interruptSet();
  for (int signalNumber : INTERRUPTS) {
    struct sigaction previous;
    // A signal the run was started ignoring (nohup's SIGHUP) stays ignored.
    if (sigaction(signalNumber, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      sigaction(signalNumber, &previous, nullptr);
    }
  }
}

void removeOnInterrupt(const PathChar* path, FILE* stream) {
  installInterruptHandlers();
  if (fstat(fileno(stream), &removalFile) != 0) return;
  removalPath = path;
  // The handler must see the path and the identity before it sees them armed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  removalArmed = 1;
}

void forgetOnInterrupt() {
  removalArmed = 0;
  // The caller frees the path next.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void holdInterrupts() {
  if (interruptsHeld) return;
  sigset_t set = interruptSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  interruptsHeld = true;
}

void releaseInterrupts() {
  if (!interruptsHeld) return;
  interruptsHeld = false;
  // A held interrupt is handled here, before sigprocmask returns.
  sigset_t set = interruptSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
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
  // key does not land on the screen. An interrupt must not leave the terminal
  // so: its handler puts the saved settings back.
  struct termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  installInterruptHandlers();
  terminalSaved = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    waitForOneByte();
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  } else {
    waitForOneByte();
  }
  terminalSaved = 0;
}

void pauseForKey() {
  fputs("Press any key to continue . . . ", stdout);
  fflush(stdout);
  waitForKeyPress();
  putchar('\n');
  fflush(stdout);
}
