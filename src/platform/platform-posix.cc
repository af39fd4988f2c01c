#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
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

LockOutcome lockExclusively(FILE* stream) {
  int fd = fileno(stream);
  LockOutcome outcome = lockOutcome(LOCK_EX, fd);
  if (outcome != LockHeld) return outcome;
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

bool takeOverOwnerAndGroup(FILE* copy, const FileFacts& source) {
  int fd = fileno(copy);
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  if (made.st_uid == source.owner && made.st_gid == source.group) return true;
  // Only a privileged process may give a file away; anyone else may still
  // hand it to a group of their own, which fails unless they are a member.
  if (fchown(fd, static_cast<uid_t>(source.owner), static_cast<gid_t>(source.group)) == 0) return true;
  return made.st_gid == source.group || fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(source.group)) == 0;
}

// Where Linux keeps a file's access list, as an extended attribute. Copied as
// the kernel hands it out, it needs neither libacl nor a reading of its entries.
static const char ACCESS_LIST[] = "system.posix_acl_access";
// How often a list or value that grew between asking for its size and reading
// it is asked for again; it only grows while someone else keeps changing it.
static const int GROWN_RETRIES = 3;

// Reads the attribute `name` of `fd` into a heap buffer; null if there is none
// or it cannot be read. *size holds its length.
static char* readAttribute(int fd, const char* name, size_t* size) {
  for (int attempt = 0; attempt <= GROWN_RETRIES; ++attempt) {
    ssize_t wanted = fgetxattr(fd, name, nullptr, 0);
    if (wanted < 0) return nullptr;
    // One byte more than asked for, so that a value of length zero has a buffer too.
    char* value = static_cast<char*>(malloc(static_cast<size_t>(wanted) + 1));
    if (value == nullptr) return nullptr;
    ssize_t got = fgetxattr(fd, name, value, static_cast<size_t>(wanted));
    if (got >= 0) {
      *size = static_cast<size_t>(got);
      return value;
    }
    free(value);
    if (errno != ERANGE) return nullptr;
  }
  return nullptr;
}

// The names of `fd`'s extended attributes, each ending in a zero byte, in a
// heap buffer; null if it has none or they cannot be read.
static char* readAttributeNames(int fd, size_t* size) {
  // The common case, an image without any, costs this call alone.
  ssize_t wanted = flistxattr(fd, nullptr, 0);
  for (int attempt = 0; wanted > 0 && attempt <= GROWN_RETRIES; ++attempt) {
    char* names = static_cast<char*>(malloc(static_cast<size_t>(wanted)));
    if (names == nullptr) return nullptr;
    ssize_t got = flistxattr(fd, names, static_cast<size_t>(wanted));
    if (got > 0) {
      *size = static_cast<size_t>(got);
      return names;
    }
    free(names);
    if (got == 0 || errno != ERANGE) return nullptr;
    wanted = flistxattr(fd, nullptr, 0);
  }
  return nullptr;
}

// A file system may keep none, or refuse this one (too large, say): the
// backup is then without it, as it would be on a FAT stick.
static bool copyAttribute(int from, int to, const char* name) {
  size_t size = 0;
  char* value = readAttribute(from, name, &size);
  if (value == nullptr) return false;
  bool copied = fsetxattr(to, name, value, size, 0) == 0;
  free(value);
  return copied;
}

// Every function the program takes from the C library is bound when it starts,
// which costs more than these few comparisons of attribute names: they are
// written out here.
static bool startsWith(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

static bool sameText(const char* one, const char* other) { return startsWith(one, other) && startsWith(other, one); }

static size_t textLength(const char* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

void takeOverAttributes(FILE* copy, FILE* sourceStream, bool withAccessList) {
  int from = fileno(sourceStream);
  int to = fileno(copy);
  size_t size = 0;
  char* names = readAttributeNames(from, &size);
  bool sourceHasAccessList = false;
  // The other namespaces are not the backup's to take: security.* belongs to
  // the security modules (capabilities, labels) and trusted.* to root's tools.
  for (size_t at = 0; names != nullptr && at < size; at += textLength(names + at) + 1) {
    const char* name = names + at;
    if (startsWith(name, "user.")) copyAttribute(from, to, name);
    if (sameText(name, ACCESS_LIST)) sourceHasAccessList = true;
  }
  free(names);
  // The copy may have inherited its folder's default list, which would open
  // it to those the folder names once its permission bits are widened; the
  // image's own list, or none, is what it must have. Setting the list sets
  // the permission bits from it, which the caller's setPermissions then
  // narrows by the umask, leaving the entries for named users and groups as
  // the image has them. A list that could not be copied goes as well.
  if (!(withAccessList && sourceHasAccessList && copyAttribute(from, to, ACCESS_LIST)) &&
      fremovexattr(to, ACCESS_LIST) != 0) {
    // ENODATA: there was none; ENOTSUP: the file system keeps none.
  }
}

void setPermissions(FILE* copy, unsigned permissions) {
  // fchmod does not apply the umask, and the umask can be read only by
  // setting it. This process has a single thread and creates nothing in
  // between, so the most restrictive mask, held for one call, harms nothing.
  mode_t mask = umask(0777);
  umask(mask);
  if (fchmod(fileno(copy), static_cast<mode_t>(permissions & 0777) & ~mask) != 0) {
  }
}

void takeOverTimes(FILE* copy, const FileFacts& source) {
  struct timespec times[2] = {timespecOf(source.accessTime), timespecOf(source.modificationTime)};
  // exFAT, for one, keeps times in coarser steps, or refuses some dates.
  if (futimens(fileno(copy), times) != 0) {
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
  for (size_t i = 0; i < length; ++i) folder[i] = folderStart[i];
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
// (tcsetattr, lstat, unlink, sigaction, raise) on values prepared beforehand:
// the path, borrowed from the caller, and the identity of the file it must
// name.
static const int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
static volatile sig_atomic_t removalArmed = 0;
static const char* removalPath = nullptr;
static struct stat removalFile;
static volatile sig_atomic_t terminalSaved = 0;
static struct termios savedTerminal;
static bool handlersInstalled = false;
// While held, an interrupt is only noted, and its turn comes when the hold
// ends. A flag rather than a blocked signal mask: it costs no system call,
// and the handler is there from the hold's start, so nothing can come in
// between.
static volatile sig_atomic_t interruptsHeld = 0;
static volatile sig_atomic_t heldInterrupt = 0;

static void endByInterrupt(int signalNumber) {
  if (terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  if (removalArmed) {
    struct stat named;
    // Once renamed, the name may be another run's new file already.
    if (lstat(removalPath, &named) == 0 && sameFile(named, removalFile)) unlink(removalPath);
  }
  // Raised again with its default action, the signal ends the process, so
  // that whoever started the run sees it ended by the signal. Another
  // interrupt meanwhile only does the same again.
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(signalNumber, &byDefault, nullptr);
  raise(signalNumber);
}

static void onInterrupt(int signalNumber) {
  if (interruptsHeld) {
    if (heldInterrupt == 0) heldInterrupt = signalNumber;
    return;
  }
  endByInterrupt(signalNumber);
}

static void installInterruptHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  // A held interrupt lets the run go on where it was.
  action.sa_flags = SA_RESTART;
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
  installInterruptHandlers();
  interruptsHeld = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void releaseInterrupts() {
  if (!interruptsHeld) return;
  interruptsHeld = 0;
  // One that comes from here on ends the run by itself.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (heldInterrupt != 0) endByInterrupt(heldInterrupt);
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

// What isatty asks, without binding one more function at start-up.
static bool isTerminal(int fd) {
  struct termios settings;
  return tcgetattr(fd, &settings) == 0;
}

static void waitForKeyPress() {
  // A key pressed on a terminal answers a prompt the user sees; with standard
  // output going to a file or a pipe nobody does, and the run would hang.
  bool inputIsTerminal = tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
  if (inputIsTerminal && !isTerminal(STDOUT_FILENO)) return;
  if (!inputIsTerminal) {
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
  puts("");
  fflush(stdout);
}
